// The log layer's own formatter and path helper.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "debug/OSW_debug.h"

namespace {

// Carries no format attribute, so the compiler does not check the odd formats given below, such as
// an unknown conversion or a lone percent sign. The text is cut at 511 characters.
std::string fmt(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    OSW_debugFormatV(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

struct Case {
    std::string actual;
    std::string expected;
};

// A conversion the formatter does not print still takes its argument: "%q%d" with 1 and 2 skips
// the 1 and gives "2", and "%f" uses up the 1.5 before "%d" reads the 7. A pointer has 16 digits
// and no 0x.
TEST(DebugFormat, ConversionsPaddingAndLengthModifiers) {
    const Case cases[] = {
        {fmt("%5d", -42), "-   42"},
        {fmt("%05d", -42), "-00042"},
        {fmt("%d", INT_MIN), "-2147483648"},
        {fmt("%u", 4294967295u), "4294967295"},
        {fmt("%03x|%X|%x", 10u, 0xBEEFu, 0xBEEFu), "00a|BEEF|beef"},
        {fmt("%10d|% 3u|%02u", 5, 7u, 3u), "         5|  7|03"},
        {fmt("%ld", LONG_MIN), "-9223372036854775808"},
        {fmt("%lu|%zu", ULONG_MAX, static_cast<size_t>(123)), "18446744073709551615|123"},
        {fmt("%lx|%lld", 0x123456789abcdefUL, -5LL), "123456789abcdef|-5"},
        {fmt("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {fmt("%p", nullptr), "0000000000000000"},
        {fmt("%c%lc", 'A', 'b'), "Ab"},
        {fmt("100%% done\n"), "100% done\n"},
        {fmt("%q%d", 1, 2), "2"},
        {fmt("%f|%d", 1.5, 7), "|7"},
        {fmt("abc%"), "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(DebugFormat, TextsAreEscapedAndPadded) {
    // The formatter reads %ls as 16-bit units, whatever the size of wchar_t, hence the cast.
    // 0x07FF is the last unit of two UTF-8 bytes and 0x0800 the first of three.
    const uint16_t wide[] = {'A', 0x07FF, 0x0800, '\n', 0xFFFF, 0};
    const Case cases[] = {
        {fmt("[%s]", "a\nb\x01\tc\r"), "[a\\nb\\x01\\tc\\r]"},
        {fmt("%s", "\x1f\xc3\xa9"), "\\x1f\xc3\xa9"},
        {fmt("%8s|%s", "abc", static_cast<const char*>(nullptr)), "     abc|(NULL)"},
        {fmt("%ls", reinterpret_cast<const wchar_t*>(wide)), "A\xDF\xBF\xE0\xA0\x80\\n\xEF\xBF\xBF"},
        {fmt("%ls", static_cast<const wchar_t*>(nullptr)), "(NULL)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

// The result is the length the whole text would have, counted after escaping: 123456 returns 6
// though only "123" and the zero fit in 4 bytes, and "a\n" returns 3. With size 0 the buffer may
// be null.
TEST(DebugFormat, CutsLikeSnprintfAndAlwaysTerminates) {
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(OSW_debugFormat(small, sizeof(small), "%d", 123456), 6);
    EXPECT_STREQ(small, "123");
    EXPECT_EQ(OSW_debugFormat(small, sizeof(small), "%s", "a\n"), 3);
    EXPECT_STREQ(small, "a\\n");
    EXPECT_EQ(OSW_debugFormat(nullptr, 0, "%s", "hello"), 5);
    std::string big(600, 'x');
    char line[512];
    EXPECT_EQ(OSW_debugFormat(line, sizeof(line), "%s", big.c_str()), 600);
    EXPECT_EQ(std::string(line), std::string(511, 'x'));
}

TEST(DebugFormat, PathStrip) {
    EXPECT_STREQ(OSW_debugPathStrip("a/b/c"), "c");
    EXPECT_STREQ(OSW_debugPathStrip("/abs/file.cpp"), "file.cpp");
    EXPECT_STREQ(OSW_debugPathStrip("plain"), "plain");
    EXPECT_STREQ(OSW_debugPathStrip("dir/"), "");
}

}  // namespace
