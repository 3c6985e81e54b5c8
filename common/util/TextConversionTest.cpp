/*
 * Checks the text conversions against tables of literal inputs and results. The UTF-8 decoder is
 * fed through a helper that copies each input into its own block, while the unit arrays are
 * written and read back in one pass, so one table covers both directions. Sizes and cut positions
 * are chosen around the limits: empty text, an exact fit, one too small and a sequence cut short.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/TextConversion.h"

namespace {

// Decodes from a heap block of exactly the input's size, so a read past its end is caught by ASan.
std::u16string decodeExact(const std::string& input) {
    std::unique_ptr<char[]> block(new char[input.size()]);
    std::memcpy(block.get(), input.data(), input.size());
    return util::utf8ToUcs2(std::string_view(block.get(), input.size()));
}

TEST(Utf8ToUcs2, DecodesOneToThreeByteSequencesAndStopsWhereTheTextEnds) {
    struct Case {
        std::string input;
        std::u16string units;
    } cases[] = {
        {"", u""},
        {"Ab", u"Ab"},
        {"\xC3\xA9", u"\u00E9"},
        {"x\xE2\x82\xACy", u"x\u20ACy"},
        {"a\0b", u"a"},                // zero byte ends the text
        {"a\x80z", u"a"},              // follower as lead byte
        {"a\xF0\x9F\x98\x80z", u"a"},  // four-byte sequence ends the text
        {"a\xC3", u"a"},               // truncated two-byte sequence
        {"a\xE2\x82", u"a"},           // truncated three-byte sequence
        {"\xE2", u""},
        {"\xC3\x29", u"\u00E9"},  // followers are not validated
    };
    // A std::string built from the plain literal ends at the zero byte and holds just "a". The
    // explicit length of 3 puts the zero and the "b" into the input, so the decoder has something
    // to stop before. The index must follow this row if rows are added above it.
    cases[4].input = std::string("a\0b", 3);
    for (const auto& c : cases) {
        EXPECT_EQ(decodeExact(c.input), c.units) << util::toHexString(c.units);
    }
}

TEST(ToHexString, FourUpperCaseDigitsPerUnit) {
    EXPECT_EQ(util::toHexString(u"\u0041\u00E9"), "004100E9");
    EXPECT_EQ(util::toHexString(std::u16string{0xABCD, 0x0000, 0x20AC}), "ABCD000020AC");
    EXPECT_EQ(util::toHexString(u""), "");
}

TEST(GoepUniType, RoundTripWithinTheArraySize) {
    struct Case {
        std::size_t size;
        std::vector<std::uint16_t> units;
        std::string back;
    } cases[] = {
        {5, {0x6100, 0x6200, 0x6300, 0x0000}, "abc"},
        {4, {0x6100, 0x6200, 0x6300, 0x0000}, "abc"},
        {3, {0x6100, 0x6200, 0x0000}, "ab"},
        {1, {0x0000}, ""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<std::uint16_t[]> array(new std::uint16_t[c.size]);
        // The filler is not zero, so a terminator that was not written shows up in the comparison.
        // With size 5 the fifth unit keeps the filler, which is why only the first units.size()
        // units are compared.
        std::fill_n(array.get(), c.size, 0xEEEE);
        util::utf8ToGoepUniType(array.get(), c.size, "abc");
        EXPECT_EQ(std::vector<std::uint16_t>(array.get(), array.get() + c.units.size()), c.units) << c.size;
        // The text already in the string must survive, because the decoder appends.
        std::string out = "pre:";
        util::goepUniTypeToUtf8(array.get(), c.size, out);
        EXPECT_EQ(out, "pre:" + c.back) << c.size;
    }
}

TEST(GoepUniType, DecodeStopsAtSizeMinusOneAndKeepsHighBytes) {
    const std::uint16_t units[] = {0x4100, 0xE9FF, 0x4300, 0x4400};
    std::string out;
    // No unit here is zero, so only the size ends the read: size 4 takes three units and leaves
    // 0x4400 alone. 0xE9FF >> 8 gives 0xE9, dropping the low byte.
    util::goepUniTypeToUtf8(units, 4, out);
    // The expected literal is split because a hex escape takes in every hex digit that follows,
    // and "C" is one.
    EXPECT_EQ(out,
              "A\xE9"
              "C");
    out.clear();
    util::goepUniTypeToUtf8(units, 1, out);
    EXPECT_EQ(out, "");
    util::utf8ToGoepUniType(nullptr, 0, "abc");  // nothing to write into
}

}  // namespace

TEST(CutUtf8, CutsAtACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t chars;
        std::string cut;
    };
    // Characters are counted, not bytes: two characters of the umlaut text take four bytes, and
    // the four-byte sequence counts as one. A count beyond the end gives the whole text.
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},
        {"a\xE2\x82\xAC"
         "b",
         2, "a\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        {"abc", 0, ""},
        {"", 4, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::cutUtf8(c.text, c.chars), c.cut) << c.text;
    }
}
