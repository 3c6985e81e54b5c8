// The stand-alone fuzz driver's dictionary: libFuzzer's format read as libFuzzer reads it, and
// inputs made of its entries up to the length asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/FuzzDictionary.h"
#include "testing/TestRoot.h"

namespace {

std::string dictionaryFile(const std::string& text) {
    const std::string path = testkit::root() + "/fuzz.dict";
    std::ofstream(path) << text;
    return path;
}

TEST(FuzzDictionary, ReadsEntriesWithTheirEscapes) {
    const std::string path = dictionaryFile(
        "# a comment \"not an entry\"\n"
        "drain=\"\\x00\\x00\"\n"
        "\n"
        "\"plain\"\n"
        "  quoted=\"a\\\"b\\\\c\"\n"
        "upper=\"\\xAb\\x0f\"\n"
        "broken=\"\\x4\"\n"
        "empty=\"\"\n"
        "no quotes\n");
    const std::vector<std::string> expected = {std::string(2, '\0'), "plain", "a\"b\\c", "\xab\x0f"};
    EXPECT_EQ(testkit::readFuzzDictionary(path), expected);
    EXPECT_TRUE(testkit::readFuzzDictionary(testkit::root() + "/none.dict").empty());
}

// Entries of two bytes, each its own first byte: an input is read back entry by entry.
TEST(FuzzDictionary, InputsAreEntriesOneAfterAnotherUpToTheLengthAsked) {
    const std::vector<std::string> entries = {"a1", "b2", "c3"};
    constexpr std::size_t kMaxLength = 400;
    std::mt19937 rng(7);
    std::size_t longest = 0;
    for (int n = 0; n < 200; ++n) {
        const std::string input = testkit::fuzzInputOf(entries, kMaxLength, rng);
        ASSERT_LE(input.size(), kMaxLength);
        longest = std::max(longest, input.size());
        for (std::size_t at = 0; at < input.size(); at += 2) {
            const std::string entry = input.substr(at, 2);
            const std::string whole = std::string(1, entry[0]) + static_cast<char>(entry[0] - 'a' + '1');
            EXPECT_EQ(entry, whole.substr(0, entry.size())) << input;
        }
    }
    EXPECT_GT(longest, kMaxLength * 9 / 10);
    EXPECT_TRUE(testkit::fuzzInputOf({}, kMaxLength, rng).empty());
}

}  // namespace
