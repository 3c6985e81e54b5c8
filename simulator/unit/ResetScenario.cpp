// A daemon killed outright: vigilux has the unit reset through wickmor and the vehicle processor,
// which resets it: the unit comes back with every daemon and takes a call, and every persisted
// store still loads afterwards.
#include "simulator/unit/ResetScenario.h"

#include <signal.h>

#include <cstdio>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/LineSocket.h"
#include "simulator/unit/StoreCheck.h"
#include "simulator/unit/Unit.h"
#include "supervisor/source/src/test/VigiluxScenario.h"
#include "testing/WaitUntil.h"

namespace unitsim {

std::vector<std::string> resetVictims(int half) {
    std::vector<std::string> names;
    for (std::size_t i = static_cast<std::size_t>(half); i < daemons().size(); i += 2) {
        names.push_back(daemons()[i]);
    }
    return names;
}

namespace {

using namespace std::chrono_literals;

// An incoming SMS and a missed call through the module, so that kelvane writes its stores.
void useTheModem() {
    LineSocket modem;
    ASSERT_TRUE(modem.connect(Unit::modemControl()));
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
        Unit unit;
        ASSERT_TRUE(unit.start()) << unit.output();
        vigiluxtest::Observer observer;
        ASSERT_TRUE(observer.connect());
        ASSERT_NO_FATAL_FAILURE(useTheModem());
        // kelvane has written its stores (the SIM's call lists and message store).
        ASSERT_TRUE(testkit::waitUntil([] { return modemStores().size() >= 3; }, 30s)) << unit.output();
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
            LineSocket vehicle;
            ASSERT_TRUE(vehicle.connect(Unit::vehicleSocket()));
            ASSERT_TRUE(vehicle.send("received"));
            auto frames = vehicle.readUntil([](const std::string& line) { return line == "end"; });
            ASSERT_TRUE(frames);
            bool reset = false;
            for (const auto& frame : *frames) {
                reset = reset || frame.rfind("id=3 ", 0) == 0;
            }
            EXPECT_TRUE(reset) << Unit::simLog("vehiclesim");
            EXPECT_EQ(vehicle.request("resets"), std::optional<std::string>("resets 1"));
            std::vector<std::string> registered;
            ASSERT_TRUE(unit.waitForLog(
                "^(\\[[^]]*\\]) vigilux>.*==== ALL MODULES REGISTERD ====", Unit::kPatience, &registered));
            long back = logTimeMillis(registered[1]) - logTimeMillis(ended[1]);
            RecordProperty("registered_again_ms", static_cast<int>(back));
            std::printf("kill -9 of %s: every daemon registered again after %ld ms\n", victim.c_str(), back);
            // The unit that came back takes a call through the modem.
            HeadUnit hu;
            ASSERT_EQ(connectTelephone(unit, hu, HeadUnit::kModem), "") << unit.output();
            EXPECT_EQ(hu.at("ATD0301234567;"), std::optional<std::vector<std::string>>({"OK"}))
                << unit.output();
            EXPECT_TRUE(hu.waitFor("+CIEV: 3,2")) << unit.output();
            EXPECT_EQ(hu.at("AT+CHUP"), std::optional<std::vector<std::string>>({"OK"})) << unit.output();
            EXPECT_EQ(unit.stop(), 0) << unit.output();
        }
    }
    EXPECT_EQ(unreadableModemStores(), std::vector<std::string>{});

    // The next start reads every store again.
    Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    const std::string out = unit.output();
    EXPECT_EQ(out.find("auto-connect list not read"), std::string::npos) << out;
    if (!bluetoothStores().empty()) {
        EXPECT_EQ(out.find("ddbOpen() Exception"), std::string::npos) << out;
    }
    EXPECT_EQ(unit.stop(), 0) << unit.output();
    EXPECT_EQ(unreadableModemStores(), std::vector<std::string>{});
}

}  // namespace
}  // namespace unitsim
