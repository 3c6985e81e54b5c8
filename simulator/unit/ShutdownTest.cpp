// The vehicle's shutdown request ends the whole unit in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "simulator/unit/LineSocket.h"
#include "simulator/unit/Unit.h"
#include "simulator/unit/UnitFiles.h"
#include "testing/WaitUntil.h"

namespace {

// Every daemon in kill-sequence order after `at`: terminated, ended by itself within its time,
// exited; none ended before its turn.
void expectKillSequenceInOrder(const std::string& out, size_t at) {
    std::vector<std::string> order = unitsim::daemons();
    std::reverse(order.begin(), order.end());
    for (const auto& name : order) {
        SCOPED_TRACE(name);
        size_t begin = out.find("Clean up '" + name + "', max.", at);
        ASSERT_NE(begin, std::string::npos) << out;
        at = out.find("Clean up '" + name + "' completed", begin);
        ASSERT_NE(at, std::string::npos) << out;
        std::string cleanUp = out.substr(begin, at - begin);
        EXPECT_EQ(cleanUp.find("Shutdown timeout reached"), std::string::npos) << cleanUp;
        EXPECT_EQ(cleanUp.find("Sending signal 9 "), std::string::npos) << cleanUp;
        std::smatch exit;
        ASSERT_TRUE(std::regex_search(out, exit, std::regex("\\] " + name + ">\t main\\(\\) exit\n"))) << out;
        EXPECT_GT(static_cast<size_t>(exit.position(0)), begin) << name << " ended before its turn\n" << out;
    }
}

// Started, and the modem up on its multiplexer: a stop then finds no daemon still starting.
void startWhole(unitsim::Unit& unit) {
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_TRUE(unit.waitForLog("marlend>\t RdpDispatcherVexo55::onSimIdReady\\(\\) local SIM id\\["))
        << unit.output();
}

// The framework's socket files ("/tmp/<Program>Service_<Interface>") that exist now.
std::vector<std::string> serviceSockets() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(unitsim::Unit::path("/tmp"))) {
        const std::string name = entry.path().filename().string();
        if (entry.is_socket() && name.find("Service_") != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

TEST(UnitShutdown, VehicleRequestRunsTheKillSequenceInOrderAndWickmorConfirms) {
    unitsim::Unit unit;
    ASSERT_NO_FATAL_FAILURE(startWhole(unit));
    EXPECT_FALSE(serviceSockets().empty());
    unitsim::LineSocket vehicle;
    ASSERT_TRUE(vehicle.connect(unitsim::Unit::vehicleSocket()));
    auto answer = vehicle.request("shutdown");
    ASSERT_TRUE(answer && answer->rfind("ok seq=", 0) == 0) << answer.value_or("no answer");
    const std::string seq = answer->substr(7);

    ASSERT_EQ(unit.waitExit(), 0) << unit.output();
    const std::string out = unit.output();
    size_t at = out.find("system shutdown request");
    ASSERT_NE(at, std::string::npos) << out;
    expectKillSequenceInOrder(out, at);
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
    // Each daemon closed its link at event 2 itself: no error about it.
    EXPECT_FALSE(std::regex_search(
        out, std::regex("ERROR: [^\n]*(disconnected from vigilux|vigilux connection broken)")))
        << out;
    // No daemon left a socket file behind.
    EXPECT_EQ(serviceSockets(), std::vector<std::string>{});

    // wickmor synced, halted and confirmed the request to the vehicle processor.
    const std::string platform = unitsim::readFile(unitsim::Unit::platformLog());
    size_t sync = platform.find("sync \n");
    EXPECT_NE(sync, std::string::npos) << platform;
    EXPECT_NE(platform.find("halt \n", sync), std::string::npos) << platform;
    EXPECT_EQ(platform.find("reboot"), std::string::npos) << platform;
    const std::string vehicleLog = unitsim::Unit::simLog("vehiclesim");
    EXPECT_NE(vehicleLog.find("rx id=4 seq="), std::string::npos) << vehicleLog;
    EXPECT_TRUE(std::regex_search(vehicleLog, std::regex("rx id=4 seq=[0-9]+ rSeq=" + seq + " rStatus=0 ")))
        << vehicleLog;
}

// A run whose script is killed (a harness that gave up on it, the terminal's session killed)
// takes every process it started with it: the daemons, the simulated peers, the namespaces.
TEST(UnitShutdown, ScriptKilledLeavesNoProcessOfTheRun) {
    unitsim::Unit unit;
    ASSERT_NO_FATAL_FAILURE(startWhole(unit));
    unit.signalScript(SIGKILL);
    const bool allEnded =
        testkit::waitUntil([&] { return unit.processesOfTheRun().empty(); }, std::chrono::seconds(10));
    std::string left;
    for (const auto& name : unit.processesOfTheRun()) {
        left += " " + name;
    }
    EXPECT_TRUE(allEnded) << "still running:" << left;
}

// The terminal's signals reach scripts/unit alone, which passes them to vigilux: Ctrl-C (SIGINT),
// a closed terminal (SIGHUP) and SIGTERM end the unit through vigilux's clean shutdown (event 2,
// then the kill sequence in order), and no process of the run is left (the harness checks that).
struct TerminalSignal {
    int number;
    const char* name;
    const char* vigiluxGets;  // what vigilux logs on the signal passed to it
};

class UnitTerminal : public ::testing::TestWithParam<TerminalSignal> {};

TEST_P(UnitTerminal, SignalEndsTheUnitThroughVigiluxsShutdownInOrder) {
    unitsim::Unit unit;
    ASSERT_NO_FATAL_FAILURE(startWhole(unit));
    EXPECT_EQ(unit.signalRun(GetParam().number), 0) << unit.output();
    const std::string out = unit.output();
    size_t at = out.find(GetParam().vigiluxGets);
    ASSERT_NE(at, std::string::npos) << out;
    // Passed on once, to vigilux alone.
    EXPECT_EQ(out.find("Got signal", at + 1), std::string::npos) << out;
    expectKillSequenceInOrder(out, at);
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Terminal, UnitTerminal,
                         ::testing::Values(TerminalSignal{SIGINT, "CtrlC", "Got signal 2 [SIGINT]"},
                                           TerminalSignal{SIGHUP, "Closed", "Got signal 15 [SIGTERM]"},
                                           TerminalSignal{SIGTERM, "Terminated", "Got signal 15 [SIGTERM]"}),
                         [](const ::testing::TestParamInfo<TerminalSignal>& info) {
                             return info.param.name;
                         });

}  // namespace
