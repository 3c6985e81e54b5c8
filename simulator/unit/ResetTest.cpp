// A daemon killed outright: vigilux has the unit reset through wickmor and the vehicle processor,
// which resets it: the unit comes back with every daemon and takes a call, and every persisted
// store still loads afterwards. A daemon that fails at every start ends the run instead.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/LineSocket.h"
#include "simulator/unit/StoreCheck.h"
#include "simulator/unit/Unit.h"
#include "supervisor/source/src/test/VigiluxScenario.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using unitsim::Unit;

class UnitReset : public ::testing::TestWithParam<std::string> {};

// An incoming SMS and a missed call through the module, so that kelvane writes its stores.
void useTheModem() {
    unitsim::LineSocket modem;
    ASSERT_TRUE(modem.connect(unitsim::Unit::modemControl()));
    auto stored = modem.request("sms +4930111 Written before the kill");
    ASSERT_TRUE(stored && stored->rfind("OK", 0) == 0) << stored.value_or("no answer");
    auto call = modem.request("ring +4930222");
    ASSERT_TRUE(call && call->rfind("OK ", 0) == 0) << call.value_or("no answer");
    auto ended = modem.request("hangup " + call->substr(3));
    ASSERT_TRUE(ended && *ended == "OK") << ended.value_or("no answer");
}

TEST_P(UnitReset, KillNineResetsTheUnitThroughWickmorAndTheStoresStillLoad) {
    const std::string victim = GetParam();
    {
        unitsim::Unit unit;
        ASSERT_TRUE(unit.start()) << unit.output();
        vigiluxtest::Observer observer;
        ASSERT_TRUE(observer.connect());
        ASSERT_NO_FATAL_FAILURE(useTheModem());
        // kelvane has written its stores (the SIM's call lists and message store).
        ASSERT_TRUE(testkit::waitUntil([] { return unitsim::modemStores().size() >= 3; }, 30s))
            << unit.output();
        pid_t pid = unit.daemonPid(victim);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);

        // vigilux runs in a process namespace of its own: its pids are not the test's.
        EXPECT_TRUE(unit.waitForLog("Process ended: pid = [0-9]+, name = " + victim)) << unit.output();
        EXPECT_TRUE(observer.waitFor(1, 20s)) << unit.output();
        if (victim == "wickmor") {
            // Without wickmor there is no way to the vehicle processor: vigilux ends the unit.
            EXPECT_TRUE(
                unit.waitForLog("External supervisor not connected, shutting down all programs "
                                "instead of system reset."))
                << unit.output();
            EXPECT_EQ(unit.waitExit(), 4) << unit.output();
        } else {
            // The reset follows the request at once: wickmor may not live to confirm it.
            EXPECT_TRUE(unit.waitForLog("Sending reset request")) << unit.output();
            std::vector<std::string> ended;
            ASSERT_TRUE(unit.waitForLog(
                "^(\\[[^]]*\\]) vigilux>[[:space:]]+Process ended: pid = [0-9]+, name = " + victim,
                Unit::kPatience, &ended));
            ASSERT_TRUE(unit.waitForRestart()) << unit.output();
            unitsim::LineSocket vehicle;
            ASSERT_TRUE(vehicle.connect(unitsim::Unit::vehicleSocket()));
            ASSERT_TRUE(vehicle.send("received"));
            auto frames = vehicle.readUntil([](const std::string& line) { return line == "end"; });
            ASSERT_TRUE(frames);
            bool reset = false;
            for (const auto& frame : *frames) {
                reset = reset || frame.rfind("id=3 ", 0) == 0;
            }
            EXPECT_TRUE(reset) << unitsim::Unit::simLog("vehiclesim");
            EXPECT_EQ(vehicle.request("resets"), std::optional<std::string>("resets 1"));
            std::vector<std::string> registered;
            ASSERT_TRUE(unit.waitForLog(
                "^(\\[[^]]*\\]) vigilux>.*==== ALL MODULES REGISTERD ====", Unit::kPatience, &registered));
            long back = unitsim::logTimeMillis(registered[1]) - unitsim::logTimeMillis(ended[1]);
            RecordProperty("registered_again_ms", static_cast<int>(back));
            std::printf("kill -9 of %s: every daemon registered again after %ld ms\n", victim.c_str(), back);
            // The unit that came back takes a call through the modem.
            unitsim::HeadUnit hu;
            ASSERT_EQ(unitsim::connectTelephone(unit, hu, unitsim::HeadUnit::kModem), "") << unit.output();
            EXPECT_EQ(hu.at("ATD0301234567;"), std::optional<std::vector<std::string>>({"OK"}))
                << unit.output();
            EXPECT_TRUE(hu.waitFor("+CIEV: 3,2")) << unit.output();
            EXPECT_EQ(hu.at("AT+CHUP"), std::optional<std::vector<std::string>>({"OK"})) << unit.output();
            EXPECT_EQ(unit.stop(), 0) << unit.output();
        }
    }
    EXPECT_EQ(unitsim::unreadableModemStores(), std::vector<std::string>{});

    // The next start reads every store again.
    unitsim::Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    const std::string out = unit.output();
    EXPECT_EQ(out.find("auto-connect list not read"), std::string::npos) << out;
    if (!unitsim::bluetoothStores().empty()) {
        EXPECT_EQ(out.find("ddbOpen() Exception"), std::string::npos) << out;
    }
    EXPECT_EQ(unit.stop(), 0) << unit.output();
    EXPECT_EQ(unitsim::unreadableModemStores(), std::vector<std::string>{});
}

// A daemon that dies at every start: the vehicle processor resets the unit three times, then the
// run ends with a message and status 4 instead of resetting it for ever.
TEST(UnitResetBound, FourthResetWithinFiveMinutesEndsTheRun) {
    Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    for (int reset = 1; reset <= 3; ++reset) {
        SCOPED_TRACE(reset);
        pid_t pid = unit.daemonPid("lumidor");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(unit.waitForRestart()) << unit.output();
    }
    const std::string out = unit.output();
    EXPECT_NE(out.find("(reset 3 of at most 3 in 5 minutes)"), std::string::npos) << out;
    pid_t pid = unit.daemonPid("lumidor");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(unit.waitExit(), 4) << unit.output();
    EXPECT_NE(unit.output().find("unit: 4 resets within 5 minutes"), std::string::npos) << unit.output();
}

INSTANTIATE_TEST_SUITE_P(EachDaemon, UnitReset, ::testing::ValuesIn(unitsim::daemons()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
