/*
 * Runs the chip bring-up against a fake controller on a pty and checks its result, the record it
 * fills and the commands the controller saw. Each table row sets the speed, patch and address line
 * through BringUpFiles, then states the expected outcome. A separate test covers which
 * configuration strings are kept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bluesdk-linux/bcm_bringup.h"
#include "simulator/controllers/BringUpEnv.h"
#include "simulator/controllers/FakeBroadcom.h"

// The port layer's kit hooks; the bring-up runs without a kit.
extern "C" bool EVM_Init(void) {
    return true;
}
extern "C" void EVM_Process(void) {}
extern "C" void EVM_Deinit(void) {}

namespace {

struct Case {
    const char* name;
    unsigned speed;
    bool patch;
    bool silent;
    const char* addrLine;
    int result;
    std::vector<uint8_t> address;  // least significant first; empty: not written
};

class BringUpTest : public ::testing::TestWithParam<Case> {};

TEST_P(BringUpTest, AgainstTheFakeController) {
    const Case& c = GetParam();
    controllers::FakeBroadcom chip;
    chip.setSilent(c.silent);
    // Declared after the chip, so it is destroyed first and the working directory is restored
    // while the chip still exists.
    const controllers::BringUpFiles files(chip, c.speed, c.patch, c.addrLine);
    UartBringUpRecord record{};
    EXPECT_EQ(ReconfigureBtChip(&record), c.result);
    EXPECT_EQ(record.speed, c.speed);
    EXPECT_EQ(record.parity, 3u);

    const auto ops = chip.opcodes();
    auto count = [&](uint16_t op) { return std::count(ops.begin(), ops.end(), op); };
    if (c.silent) {
        // With no answer, the bring-up must stop after a single HCI reset, without a retry.
        EXPECT_EQ(ops, std::vector<uint16_t>{0x0C03});
        return;
    }
    // Above 3000000 this command is expected once, and once more when a patch is loaded; at 921600
    // it must not appear.
    EXPECT_EQ(count(0xFC45), c.speed > 3000000 ? (c.patch ? 2 : 1) : 0) << c.name;
    EXPECT_EQ(count(0xFC4C), c.patch ? 1 : 0);
    EXPECT_EQ(count(0xFC01), c.address.empty() ? 0 : 1);
    if (!c.address.empty()) {
        EXPECT_EQ(chip.address(), c.address);
    }
    if (c.result >= 1) {
        EXPECT_EQ(ops.back(), 0xFC1E);
    }
}

// Addresses are written in reverse order of the text. Seven fields yield the first six, five
// fields yield no address write but still result 1, and without a patch the result is 0 and even a
// valid address is not written.
INSTANTIATE_TEST_SUITE_P(
    Table, BringUpTest,
    ::testing::Values(
        Case{
            "921600", 921600, true, false, "addr=00:1a:2b:3c:4d:5e", 1, {0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00}},
        Case{"4000000",
             4000000,
             true,
             false,
             "addr=00:1a:2b:3c:4d:5e",
             1,
             {0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00}},
        Case{"sevenFields", 921600, true, false, "addr=01:02:03:04:05:06:07", 1, {6, 5, 4, 3, 2, 1}},
        Case{"fiveFields", 921600, true, false, "addr=01:02:03:04:05", 1, {}},
        Case{"noPatch", 921600, false, false, "addr=01:02:03:04:05:06", 0, {}},
        Case{"silent", 921600, true, true, "", 0, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The second string has four fields instead of five; the third has five, but its first is 256
// characters long. After each, the getter must still return the first string.
TEST(BringUpConfig, RefusesShortAndLongStrings) {
    setBluetoothConfigurationData("/dev/x,921600,hard,/dev/r,/dev/c");
    setBluetoothConfigurationData("/dev/y,921600,hard,/dev/r");
    EXPECT_STREQ(getBluetoothConfigurationData(), "/dev/x,921600,hard,/dev/r,/dev/c");
    setBluetoothConfigurationData((std::string(256, 'a') + ",,,,").c_str());
    EXPECT_STREQ(getBluetoothConfigurationData(), "/dev/x,921600,hard,/dev/r,/dev/c");
}

}  // namespace
