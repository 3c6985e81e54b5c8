/*
 * Runs the btconf parser over small files written below the test root. Each case replaces the one
 * configuration file, opens it again and checks the decoded address, the trim value or the raw
 * attribute text. The tables list tolerated spellings next to malformed ones, and captured log
 * output shows which inputs also report an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <string>

#include "bluesdk-linux/btconf.h"
#include "debug/OSW_debugTest.h"
#include "util/SysPath.h"

namespace {

// The stream is a temporary, so it is flushed and closed at the end of its statement, before
// openConf reads the file. Opening it truncates what the previous case left.
FILE* confWith(const std::string& text) {
    mkdir(util::sysPath("/dev").c_str(), 0700);
    std::ofstream(util::sysPath("/dev/btconf.conf")) << text;
    return openConf("/dev/btconf.conf", nullptr);
}

TEST(BtConf, AddressLines) {
    struct Case {
        const char* text;
        int result;
        std::array<uint8_t, 6> address;
    };
    // Blanks may replace colons, a seventh octet is ignored, five octets fail, and the last addr
    // line wins over an earlier one.
    const Case cases[] = {
        {"addr=00:1a:2B:3c:4d:5e\n", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"addr=00:1a 2b 3c 4d 5e\n", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
        {"addr= 01:02:03:04:05:06:07\n", 0, {1, 2, 3, 4, 5, 6}},
        {"addr=01:02:03:04:05\n", -1, {}},
        {"addr=01:01:01:01:01:01\nname=x\naddr=02:02:02:02:02:02\n", 0, {2, 2, 2, 2, 2, 2}},
        {"addr\n", -1, {}},
        {"other=1\n", -1, {}},
    };
    for (const auto& c : cases) {
        FILE* file = confWith(c.text);
        ASSERT_NE(file, nullptr);
        std::array<uint8_t, 6> address{};
        EXPECT_EQ(getLocalAddress(file, address.data(), address.size()), c.result) << c.text;
        // After -1 the buffer is not compared, so its content on failure stays unspecified.
        if (c.result == 0) {
            EXPECT_EQ(address, c.address) << c.text;
        }
        closeConf(file);
    }
}

TEST(BtConf, TrimLines) {
    struct Case {
        const char* text;
        uint8_t trim;
        bool parserError;
    };
    // The last usable trim line wins: 12, then an empty value, then 25 gives 25. 300 is 0x12C, so
    // its low byte is 44. A line without '=' discards even the 9 read before it.
    const Case cases[] = {
        {"trim=37\n", 37, false},
        {"trim = 300\n", 300 & 0xFF, false},  // low 8 bits
        {"trim=12\naddr=01:02:03:04:05:06\ntrim=\ntrim=25\n", 25, false},
        {"trim=0x10\n", 0, false},  // decimal only: reads the leading 0
        {"trim=abc\n", 0, false},
        {"trim=-4\n", 0, false},
        {"trim=\n", 0, false},
        {"addr=01:02:03:04:05:06\n", 0, false},
        {"trim=9\ntrim 10\n", 0, true},
    };
    for (const auto& c : cases) {
        oswtest::LogCapture log;
        FILE* file = confWith(c.text);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(getLocalTrim(file), c.trim) << c.text;
        EXPECT_EQ(log.contains("File parser error (missing '=' )", OSW_DEBUG_KIND_ERROR), c.parserError)
            << c.text;
        if (c.parserError) {
            EXPECT_TRUE(log.contains("ERROR: btconf.c:")) << log.texts().back();
        }
        closeConf(file);
    }
    EXPECT_EQ(getLocalTrim(nullptr), 0);
}

TEST(BtConf, ValuesKeepTheLineEndAndMissingFilesFail) {
    FILE* file = confWith("speed =  921600\n");
    char value[32];
    ASSERT_EQ(findAttrStr(file, value, sizeof value, "speed"), 0);
    EXPECT_STREQ(value, "921600\n");
    // The same file is searched twice without a rewind here, so the search must not depend on the
    // read position. A size of 4 leaves three characters plus the terminator, and the cut is no
    // error.
    ASSERT_EQ(findAttrStr(file, value, 4, "speed"), 0);
    EXPECT_STREQ(value, "921");
    closeConf(file);

    int error = 0;
    oswtest::LogCapture log;
    EXPECT_EQ(openConf("/dev/missing.conf", &error), nullptr);
    EXPECT_TRUE(log.contains("File /dev/missing.conf open error[", OSW_DEBUG_KIND_ERROR));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(findAttrStr(nullptr, value, sizeof value, "addr"), -1);
}

}  // namespace
