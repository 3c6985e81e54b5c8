#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <string>

#include "SysPath.h"
#include "btconf.h"

namespace {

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
        if (c.result == 0) {
            EXPECT_EQ(address, c.address) << c.text;
        }
        closeConf(file);
    }
}

TEST(BtConf, ValuesKeepTheLineEndAndMissingFilesFail) {
    FILE* file = confWith("speed =  921600\n");
    char value[32];
    ASSERT_EQ(findAttrStr(file, value, sizeof value, "speed"), 0);
    EXPECT_STREQ(value, "921600\n");
    ASSERT_EQ(findAttrStr(file, value, 4, "speed"), 0);
    EXPECT_STREQ(value, "921");
    closeConf(file);

    int error = 0;
    EXPECT_EQ(openConf("/dev/missing.conf", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(findAttrStr(nullptr, value, sizeof value, "addr"), -1);
}

}  // namespace
