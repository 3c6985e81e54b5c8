// Parser text utilities, input checks and log masking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nad/gsmlib/gsm/gsm_check.h"
#include "nad/gsmlib/gsm/gsm_text.h"

namespace {

// The result counts the stored conversions: 0 when the fixed text does not match, -1 when the
// input is empty.
TEST(SscanfTest, Table) {
    int32_t a = -7;
    int32_t b = -7;
    EXPECT_EQ(gsm_sscanf("+CLCK: 1", "+CLCK: %d", &a), 1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(gsm_sscanf("", "%d", &a), -1);
    // "%*d" reads the 3 but neither stores nor counts it, so the result is 1.
    EXPECT_EQ(gsm_sscanf("3,42", "%*d,%d", &a), 1);
    EXPECT_EQ(a, 42);
    EXPECT_EQ(gsm_sscanf("  -12 x", "%d x", &a), 1);
    EXPECT_EQ(a, -12);
    // Hexadecimal ff is 255 and octal 17 is 1 * 8 + 7 = 15.
    EXPECT_EQ(gsm_sscanf("ff,17", "%x,%o", &a, &b), 2);
    EXPECT_EQ(a, 255);
    EXPECT_EQ(b, 15);
    // The width ends the first number after two digits, and the next conversion goes on with 345.
    EXPECT_EQ(gsm_sscanf("12345", "%2d%d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 345);
    EXPECT_EQ(gsm_sscanf("+X: abc", "+Y: %d", &a), 0);
    EXPECT_EQ(gsm_sscanf("+UUSTS: 0,-2", "+UUSTS: %*d,%d", &a), 1);
    EXPECT_EQ(a, -2);
    // Seven characters and the terminator, which matches the width in "%7s".
    char word[8];
    EXPECT_EQ(gsm_sscanf("+CPIN:|SIM|PIN", "+CPIN:|%7s", word), 1);
    EXPECT_STREQ(word, "SIM|PIN");
    // A width keeps "%s" inside its field.
    EXPECT_EQ(gsm_sscanf("ABCDEFGHIJKLMNOP", "%7s", word), 1);
    EXPECT_STREQ(word, "ABCDEFG");
    // "%2c" writes two characters and no terminator, so the third one must stay '-'.
    char chars[3] = {'-', '-', '-'};
    EXPECT_EQ(gsm_sscanf("xy z", "%2c", chars), 1);
    EXPECT_EQ(std::string(chars, 3), "xy-");
}

TEST(TextTest, Crc32) {
    EXPECT_EQ(gsm_Crc32("abc", 3), 0x359A672Fu);
    // Empty input gives 0xFFFFFFFF, where the common CRC-32 gives 0, so values from the two cannot
    // be compared.
    EXPECT_EQ(gsm_Crc32("", 0), 0xFFFFFFFFu);
}

TEST(TextTest, Ucs2HexTexts) {
    char hex[32];
    // Each character becomes four hex digits: 'A' is 0x41 and so "0041".
    gsm_asci2ucs2(hex, 0, "AB");
    EXPECT_STREQ(hex, "00410042");
    char text[8];
    EXPECT_EQ(gsm_ucs2toasci(text, sizeof(text), "00410042"), 2);
    EXPECT_STREQ(text, "AB");
    // The size includes the terminator: with 2, only the first of the three characters fits.
    EXPECT_EQ(gsm_ucs2toasci(text, 2, "004100420043"), 1);
    uc_char_t units[4];
    EXPECT_EQ(gsm_uc_conv_ucs2ToUnicode(units, 3, "20AC0041zz"), 2);
    EXPECT_EQ(units[0], 0x20AC);
    EXPECT_EQ(units[1], 0x41);
    EXPECT_EQ(units[2], 0);
    gsm_uc_conv_uc2ucs2(hex, 0, units);
    EXPECT_STREQ(hex, "20AC0041");
    unsigned char bytes[4];
    // With an odd number of digits the last one becomes the high half of a final byte: "A1B" gives
    // 0xA1 and 0xB0.
    EXPECT_EQ(gsm_StrToHex(bytes, "A1B"), 2);
    EXPECT_EQ(bytes[0], 0xA1);
    EXPECT_EQ(bytes[1], 0xB0);
    const uc_char_t a[] = {1, 2, 0};
    const uc_char_t b[] = {1, 3, 0};
    EXPECT_EQ(gsm_uc_strcmp(a, b), -1);
    EXPECT_EQ(gsm_uc_strncmp(a, b, 1), 0);
    // A null text sorts ahead of any other, whichever side it is on.
    EXPECT_EQ(gsm_uc_strcmp(nullptr, b), -1);
    EXPECT_EQ(gsm_uc_strcmp(a, nullptr), 1);
    uc_char_t dst[2];
    // The size counts the closing zero, so only the first unit of a is copied.
    gsm_uc_strnzcpy(dst, a, 2);
    EXPECT_EQ(dst[1], 0);
}

TEST(TextTest, Utf8Utf16WithSurrogatePair) {
    const char smile[] = "\xF0\x9F\x98\x80";
    uc_char_t* units = nullptr;
    ASSERT_EQ(uc_conv_utf82utf16(smile, &units), 0);
    // The text is U+1F600. Less 0x10000 that leaves 0xF600: its upper ten bits, 0x3D, are added to
    // 0xD800 and its lower ten, 0x200, to 0xDC00.
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    EXPECT_EQ(units[2], 0);
    char* back = nullptr;
    ASSERT_EQ(uc_conv_utf162utf8(units, &back), 0);
    EXPECT_STREQ(back, smile);
    // Both conversions allocate their result, and the caller has to free it.
    std::free(units);
    std::free(back);
    const uc_char_t lone[] = {0xDE00, 0};
    // A low surrogate without a high one before it is an error.
    EXPECT_EQ(uc_conv_utf162utf8(lone, &back), -3);
    // One unit each for a UTF-8 sequence of one, two and three bytes.
    const uc_char_t mixed[] = {0x41, 0xE4, 0x20AC, 0};
    ASSERT_EQ(uc_conv_utf162utf8(mixed, &back), 0);
    EXPECT_STREQ(back, "A\xC3\xA4\xE2\x82\xAC");
    std::free(back);
    // These bytes encode 0x1FFFFF, which is above the Unicode limit of 0x10FFFF.
    EXPECT_EQ(uc_conv_utf82utf16("\xF7\xBF\xBF\xBF", &units), -4);
    EXPECT_EQ(uc_conv_utf82utf16("", &units), -1);
    // The literal is split because 'A' is a hex digit and would otherwise be read as part of the
    // \x82 escape.
    ASSERT_EQ(uc_conv_utf82utf16("\xE2\x82"
                                 "A",
                                 &units),
              0);
    EXPECT_EQ(units[0], 0x82);  // lead byte skipped, continuation taken as is
    std::free(units);
}

TEST(CheckTest, OutsideTextIsCheckedBeforeItReachesACommand) {
    EXPECT_TRUE(gsm_IsValidPin("1234", 4, 8));
    EXPECT_FALSE(gsm_IsValidPin("123", 4, 8));
    EXPECT_FALSE(gsm_IsValidPin("123456789", 4, 8));
    // A quote would close the quoted parameter of the command, and a semicolon would start another
    // command.
    EXPECT_FALSE(gsm_IsValidPin("12\"4", 4, 8));
    EXPECT_FALSE(gsm_IsValidPin("12;4", 4, 8));
    EXPECT_TRUE(gsm_IsValidDialString("+49*31#p1,2", 40));
    EXPECT_FALSE(gsm_IsValidDialString("123;+CFUN=0", 40));
    EXPECT_FALSE(gsm_IsValidDialString("12\r\n", 40));
    EXPECT_TRUE(gsm_IsValidDtmf("1A*#", 16));
    EXPECT_FALSE(gsm_IsValidDtmf("1\"", 16));
    EXPECT_TRUE(gsm_IsValidApn("internet.t-mobile", 40));
    // An empty APN is accepted, but an empty label between two dots is not.
    EXPECT_TRUE(gsm_IsValidApn("", 40));
    EXPECT_FALSE(gsm_IsValidApn("bad\"apn", 40));
    EXPECT_FALSE(gsm_IsValidApn("a..b", 40));
}

TEST(CheckTest, PasswordsAreMasked) {
    // Each hidden character becomes one star, so the length stays visible. Facility names such as
    // "SC" stay readable, commands match in either case, and AT+CSRC is masked only where it
    // carries a code, not an address.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"AT+CPIN=\"1234\"\r\n", "AT+CPIN=\"****\"\r\n"},
        {"AT+CPIN=\"12345678\",\"4321\"\r\n", "AT+CPIN=\"********\",\"****\"\r\n"},
        {"AT+CLCK=\"SC\",1,\"1234\"\r\n", "AT+CLCK=\"SC\",1,\"****\"\r\n"},
        {"AT+CLCK=\"SC\",2\r\n", "AT+CLCK=\"SC\",2\r\n"},
        {"AT+CPWD=\"P2\",\"1111\",\"2222\"\r\n", "AT+CPWD=\"P2\",\"****\",\"****\"\r\n"},
        {"ATD**052*12345678*5555*5555#;\r\n", "ATD**052*******************#;\r\n"},
        {"at+cpin2=\"9999\";+CFUN=1\r\n", "at+cpin2=\"****\";+CFUN=1\r\n"},
        {"AT+CGMM\r\n", "AT+CGMM\r\n"},
        {"AT+CSRC=0,1,4711\r\n", "AT+CSRC=0,1,****\r\n"},
        {"AT+CSRC=0,0,00:11:22:33:44:55\r\n", "AT+CSRC=0,0,00:11:22:33:44:55\r\n"},
        {"AT+CSRC=1,1\r\n", "AT+CSRC=1,1\r\n"},
        {"+CSRC: 4711\r\n", "+CSRC: ****\r\n"},
    };
    for (const auto& c : cases) {
        char out[128];
        gsm_MaskForLog(c.in, out, sizeof(out));
        EXPECT_STREQ(out, c.out);
    }
    char small[6];
    gsm_MaskForLog("AT+CPIN=\"1234\"", small, sizeof(small));
    // The buffer holds five characters and the terminator, so the output is cut off instead of
    // running past the end.
    EXPECT_STREQ(small, "AT+CP");
}

}  // namespace
