// The init record from the "--nadconfig=" argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nad/src/NadConfig.h"

namespace {

// An empty expected string means that the field must stay blank, not that it is left unchecked.
struct Case {
    const char* argument;
    const char* mux;
    const char* if1;
    const char* if2;
    bool standalone;
};

// With "mux:" the first device goes to muxport and a second one is ignored, as the ttyACM1 row
// shows. Without it the devices fill if1 and if2 in order. The word "standalone" sets the flag and
// must not land in a device field.
TEST(NadConfig, DevicesAndStandaloneWord) {
    const Case cases[] = {
        {"--nadconfig=mux:/dev/ttyUSB0", "/dev/ttyUSB0", "", "", false},
        {"--nadconfig=mux:/dev/ttyUSB0,/dev/ttyACM1", "/dev/ttyUSB0", "", "", false},
        {"--nadconfig=mux:/dev/ttyUSB0,standalone", "/dev/ttyUSB0", "", "", true},
        {"--nadconfig=/dev/ttyACM1,/dev/ttyACM2", "", "/dev/ttyACM1", "/dev/ttyACM2", false},
        {"--nadconfig=/dev/ttyACM1,standalone", "", "/dev/ttyACM1", "", true},
        {"--nadconfig=/dev/ttyACM1", "", "/dev/ttyACM1", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // A fresh zeroed record for each row keeps one row's devices from satisfying the next.
        gsm_params_t params{};
        bool standalone = false;
        ASSERT_TRUE(nad::applyNadConfig(c.argument, {c.argument}, params, standalone));
        EXPECT_STREQ(params.muxport, c.mux);
        EXPECT_STREQ(params.if1, c.if1);
        EXPECT_STREQ(params.if2, c.if2);
        EXPECT_STREQ(params.if3, "");
        EXPECT_EQ(standalone, c.standalone);
        // The SAP paths come out the same whichever devices were named.
        EXPECT_STREQ(params.sap1, "/dev/ttyACM0");
        EXPECT_STREQ(params.sap2, "/tmp/PhoneService_SapDataServer");
    }
}

// The prefix must stand at the very start and include the equals sign: "x--nadconfig=" contains it
// but is refused.
TEST(NadConfig, OtherArgumentsAreRefusedAndLeaveTheRecordCleared) {
    for (const char* argument : {"--nadconfig", "--foo", "nadconfig=/dev/x", "x--nadconfig=/dev/x"}) {
        SCOPED_TRACE(argument);
        gsm_params_t params{};
        bool standalone = false;
        EXPECT_FALSE(nad::applyNadConfig(argument, {argument}, params, standalone));
        EXPECT_EQ(params.features, 0u);
        EXPECT_STREQ(params.sap1, "");
        EXPECT_FALSE(standalone);
    }
}

// Debug words count whether they come before or after the config argument, and several arguments
// add up. Here itest adds 0x2000 to the features (0x507F to 0x707F), openCellIDlog adds 0x800 to
// the log mask (0x61 to 0x861), and vt100 (1) with timestamp (2) gives log options 3. A bare
// "--debug" changes nothing.
TEST(NadConfig, DebugWordsAddFeaturesAndLogOptions) {
    struct DebugCase {
        std::vector<std::string> arguments;
        uint32_t features, logMask, logOptions;
    };
    const std::string config = "--nadconfig=mux:/dev/ttyUSB0";
    const DebugCase cases[] = {
        {{config}, 0x507F, 0x61, 0},
        {{"--debug", config}, 0x507F, 0x61, 0},
        {{config, "--debug=vt100,timestamp,itest"}, 0x707F, 0x61, 3},
        {{"--debug=timestamp", config}, 0x507F, 0x61, 2},
        {{"--debug=openCellIDlog", config, "--debug=vt100"}, 0x507F, 0x861, 1},
    };
    for (const auto& c : cases) {
        gsm_params_t params{};
        bool standalone = false;
        ASSERT_TRUE(nad::applyNadConfig(config, c.arguments, params, standalone));
        EXPECT_EQ(params.features, c.features);
        EXPECT_EQ(params.logMask, c.logMask);
        EXPECT_EQ(params.logOptions, c.logOptions);
    }
}

TEST(NadConfig, LongDeviceIsCutTo39Characters) {
    std::string device = "/dev/" + std::string(60, 'x');
    gsm_params_t params{};
    bool standalone = false;
    ASSERT_TRUE(nad::applyNadConfig("--nadconfig=" + device, {}, params, standalone));
    EXPECT_EQ(std::string(params.if1), device.substr(0, 39));
    // The "mux:" prefix does not use up any of the 39 characters.
    ASSERT_TRUE(nad::applyNadConfig("--nadconfig=mux:" + device, {}, params, standalone));
    EXPECT_EQ(std::string(params.muxport), device.substr(0, 39));
}

}  // namespace
