// brisklet as a process: command line and exit statuses, activation under fake neighbours,
// and, in a private network namespace whose WLAN carries 192.168.220.10, the head unit's TCP
// server following the WLAN, telephone events, the automatic internet connection, the data
// volume, offline mode and the WCC link; SIGTERM ends it with 0.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netcfg/src/test/Netns.h"
#include "proxies/ConfigurationInterface.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/HuAdapterInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/NadEvents.h"
#include "proxies/VigiluxInterface.h"
#include "proxies/WlanConfInterface.h"
#include "simulator/wcc/FakeWccPeer.h"
#include "telsg/src/test/BriskletUnit.h"
#include "telsg/src/test/HeadUnitClient.h"
#include "telsg/src/test/ModemReports.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/HeldRegistration.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using tarn::vigilux::VigiluxInterface;
using Events = nad::ConnectionEvents;
using telsgtest::Unit;

// Must agree with the address the namespace test puts on wlan0 and with the port its tcpConnects()
// probes use.
const char* const kHeadUnitUri = "tcp://192.168.220.10:12651/#0";

// No fake neighbour is set up here, so a valid command line gets as far as the supervisor and ends
// with 2, while a bad one ends with 1. Each case therefore shows how far the start got by its
// status as well as by its text.
TEST(BriskletProcess, CommandLineAndSupervisorFailures) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    // "--phone" is only the beginning of "--phoneonly" and must be refused like an unknown word,
    // with 1; the full option passes the parser and reaches the missing supervisor, with 2.
    const Case cases[] = {
        {{"--debug", "--bogus"}, 1, "Unknown command line parameter, exiting!"},
        {{"--debug", "--phone"}, 1, "Unknown command line parameter, exiting!"},
        {{"--debug"}, 2, "could not connect to vigilux service"},
        {{"--debug", "--phoneonly"}, 2, "could not connect to vigilux service"},
    };
    for (const Case& c : cases) {
        // The last argument is the one that tells the cases apart, so it names the failing one.
        SCOPED_TRACE(c.args.back());
        testkit::DaemonProcess brisklet;
        ASSERT_TRUE(brisklet.start(testkit::binary("telsg/src/brisklet"), c.args));
        EXPECT_EQ(brisklet.waitExit(), c.status) << brisklet.output();
        EXPECT_NE(brisklet.output().find(c.text), std::string::npos) << brisklet.output();
        // This line belongs to the orderly stop that the SIGTERM tests look for; its absence shows
        // that a failed start ends without going through that stop.
        EXPECT_EQ(brisklet.output().find("shutdown broker"), std::string::npos);
    }
}

// SIGTERM while the supervisor holds its answer to the registration is the normal stop, at once.
TEST(BriskletProcess, SigtermDuringTheRegistrationIsTheNormalStop) {
    const auto end = testkit::stopDuringRegistration(testkit::binary("telsg/src/brisklet"), {"--debug"});
    // Without a registration the signal would have met some other moment of the start, and the
    // checks below would say nothing about this one.
    ASSERT_TRUE(end.registered) << end.output;
    EXPECT_EQ(end.status, 0) << end.output;
    // A registration cut short by the signal must not be taken for an unreachable supervisor,
    // which would end the program with 2.
    EXPECT_EQ(end.output.find("could not connect to vigilux service"), std::string::npos) << end.output;
    for (const char* line : {"signal 15 - exit quorlane service now", "Stop telsg quorlane Server",
                             "shutdown broker", "main() exit"}) {
        EXPECT_NE(end.output.find(line), std::string::npos) << line << "\n" << end.output;
    }
}

// The option counts with and without a value. Only the modem is left out: the program still
// activates, connects to the WLAN service and stops in order.
TEST(BriskletProcess, PhoneOnlyLeavesTheModemUnconnectedAndStopsOnSigterm) {
    for (const char* option : {"--phoneonly", "--phoneonly=yes"}) {
        SCOPED_TRACE(option);
        Unit unit;
        ASSERT_NO_FATAL_FAILURE(unit.start({"--debug", option}));
        const std::string out = unit.brisklet.output();
        EXPECT_NE(out.find("connection to nad not allowed - phone only"), std::string::npos) << out;
        EXPECT_NE(out.find("connected to ARMI services"), std::string::npos);
        // Read after start() has seen "modules activated", so the zero is not just the count from
        // before the modules ran.
        EXPECT_EQ(unit.nad.clientCount(), 0u);
        EXPECT_TRUE(unit.wlan.waitForClients(1));
        EXPECT_EQ(unit.brisklet.stop(SIGTERM), 0) << unit.brisklet.output();
        for (const char* line : {"signal 15 - exit quorlane service now", "Stop telsg quorlane Server",
                                 "stop io_service", "shutdown broker", "main() exit"}) {
            EXPECT_NE(unit.brisklet.output().find(line), std::string::npos) << line;
        }
    }
}

// Replaces the file's content. The stream is a temporary, so it is flushed and closed by the end
// of the statement and the next read of the counter finds the new value.
void writeCounter(const char* name, uint64_t bytes) {
    std::ofstream(testkit::prepare(std::string("/sys/class/net/usb0/statistics/") + name)) << bytes << "\n";
}

void accessPoint(Unit& unit, const char* generation, bool roaming = false,
                 const char* apn = "internet.example") {
    // Copying the two pointers is enough, because nadEvent() runs the filling function before it
    // returns.
    unit.nadEvent(Events::EventIdInternetAccessPointChanged, [=](util::ParcelCollection& p) {
        telsgtest::fillAccessPoint(p, generation, roaming, apn);
    });
}

// The data permission is a plain yes or no, while roaming has a third value, UNKNOWN, which the
// conditions test keeps apart from NOT_PERMITTED.
void permissions(Unit& unit, bool data, nad::RoamingPermissionStatus roaming) {
    unit.nadEvent(Events::EventIdDataConnectionPermissionsReady,
                  [=](util::ParcelCollection& p) { telsgtest::fillPermissions(p, data, roaming); });
}

void simReport(Unit& unit, const char* identity) {
    unit.nadEvent(Events::EventIdSimIdReady,
                  [identity](util::ParcelCollection& p) { p.add<std::string>("identity") = identity; });
}

// The decision of the first automatic-connection round, after offset, whose input lines hold
// every text of inputs: "impossible", "disabled" or "connect". offset moves past it.
std::string autoconnectRound(Unit& unit, size_t& offset, const std::vector<std::string>& inputs) {
    std::string decision;
    testkit::waitUntil(
        [&] {
            // Taken afresh at each poll, as the program goes on writing. The positions and the
            // offset hold from one poll to the next only as long as the output grows at its end.
            const std::string out = unit.brisklet.output();
            for (size_t at = out.find("autoconnectInternet() dataConnectionPermitted", offset);
                 at != std::string::npos;
                 at = out.find("autoconnectInternet() dataConnectionPermitted", at + 1)) {
                // Finds in turn the end of the inputs, the line break before the verdict line and
                // the one after it. A search that fails passes npos on to the next, so the single
                // check below covers all three.
                size_t end = out.find("codingAutoConnectDefaultEnabled:", at);
                size_t verdict = end == std::string::npos ? end : out.find('\n', end);
                size_t next = verdict == std::string::npos ? verdict : out.find('\n', verdict + 1);
                // The round is still being written; the next poll looks at it again instead of
                // judging half a line.
                if (next == std::string::npos) {
                    return false;
                }
                const std::string round = out.substr(at, end - at);
                bool match = true;
                for (const auto& text : inputs) {
                    match = match && round.find(text) != std::string::npos;
                }
                // Other inputs, for example a round from before the latest event arrived: try the
                // next one in the same output.
                if (!match) {
                    continue;
                }
                const std::string line = out.substr(verdict, next - verdict);
                if (line.find("autoconnectInternet - impossible") != std::string::npos) {
                    decision = "impossible";
                } else {
                    // A verdict that is not "impossible" leaves two possibilities, and only the
                    // following line separates them, so that line must be complete too. Whatever
                    // is not "autoconnect disables" counts as "connect".
                    size_t after = out.find('\n', next + 1);
                    if (after == std::string::npos) {
                        return false;
                    }
                    decision =
                        out.substr(next, after - next).find("autoconnect disables") != std::string::npos
                            ? "disabled"
                            : "connect";
                }
                // The line break that ends the verdict line, so the next search begins behind this
                // round and cannot find it again.
                offset = next;
                return true;
            }
            return false;
        },
        std::chrono::seconds(20));
    // Still empty if no matching round was logged within the 20 s; that equals none of the
    // expected decisions, so the caller's comparison fails.
    return decision;
}

void connectionStatus(Unit& unit, nad::InternetConnectionStatus status) {
    unit.nadEvent(Events::EventIdInternetConnectionStatus, [status](util::ParcelCollection& p) {
        p.add<nad::InternetConnectionStatus>("status") = status;
    });
}

// One scenario in a fixed order: each step starts from the state the step before it left, so steps
// cannot be moved or dropped one by one.
TEST(BriskletProcess, HeadUnitServerTelephoneEventsInternetConnectionAndWccOnTheWlan) {
    netns::runOrSkip([] {
        ASSERT_EQ(netns::run("ip addr add 192.168.220.10/24 dev wlan0 && ip link set wlan0 up"), 0);
        // Comes before the Unit, whose constructor writes this peer's port into the thr.*
        // settings.
        wccsim::FakeWccPeer wccPeer;
        Unit unit(wccPeer.port());
        // Both counters exist before the program starts, so the first reading has a known value of
        // 1000 to count from.
        writeCounter("rx_bytes", 1000);
        writeCounter("tx_bytes", 1000);
        ASSERT_NO_FATAL_FAILURE(unit.start({"--debug"}));
        ASSERT_TRUE(unit.nad.waitForClients(1));
        ASSERT_TRUE(unit.wlan.waitForClients(1));
        // The address is already on wlan0 at this point, so this shows that the server waits for
        // the WLAN event and not merely for the address.
        EXPECT_FALSE(telsgtest::tcpConnects("192.168.220.10", 12651)) << "server open before the WLAN is up";

        // WLAN up: the head unit's server opens and the WCC link comes up.
        unit.wlan.broadcast(WlanConfInterface::Connected);
        ASSERT_TRUE(testkit::waitUntil([] { return telsgtest::tcpConnects("192.168.220.10", 12651); }, 10s))
            << unit.brisklet.output();
        ASSERT_TRUE(wccPeer.waitForConnections(1)) << unit.brisklet.output();
        EXPECT_TRUE(unit.nad.waitFor("getInternetConnectionStatus", 1));

        {
            // Both head-unit clients live in this block, so they are gone before the WLAN goes
            // down below.
            auto headUnit = std::make_unique<telsgtest::HeadUnitClient>(kHeadUnitUri);
            headUnit->subscribe(5);

            // A SIM, its network and the permissions: 5 s later the connection comes up by itself.
            simReport(unit, "sim-1");
            accessPoint(unit, "3,5G");
            // The last number is the client id. It is 0 here because the notice follows the
            // modem's event; the later subscriber gets the same notice with its own id, 7.
            EXPECT_TRUE(headUnit->waitFor("notifyInternetAccessPointChanged internet.example 3 0"))
                << headUnit->events();
            permissions(unit, true, nad::RoamingPermissionStatus::PERMITTED);
            EXPECT_TRUE(headUnit->waitFor("dataConnectionPermissionChanged 1 0 0")) << headUnit->events();
            // A later subscriber is told the access point and the permissions under its own id.
            telsgtest::HeadUnitClient second(kHeadUnitUri);
            second.subscribe(7);
            EXPECT_TRUE(second.waitFor("notifyInternetAccessPointChanged internet.example 3 7"))
                << second.events();
            EXPECT_TRUE(second.waitFor("dataConnectionPermissionChanged 1 0 7")) << second.events();
            ASSERT_TRUE(unit.nad.waitFor("connectInternet", 1, 10s)) << unit.brisklet.output();
            // Checked once the access point has gone all the way to connectInternet, so what that
            // path has logged so far is in the output.
            EXPECT_EQ(unit.brisklet.output().find("pw-never-logged"), std::string::npos);

            // Connected: the data volume goes out, also across a restart of the interface counter.
            connectionStatus(unit, nad::InternetConnectionStatus::connected);
            // If the counter moved before the status was seen, the added bytes could become part
            // of the starting value and the volume would stay at 0.
            ASSERT_TRUE(wccPeer.waitForFrames(1));  // both listeners have seen the status
            // 1000 + 1048576 less the 1000 at the start is 1048576 bytes, which is 1024 * 1024, so
            // exactly 1.0 is expected in megabytes.
            writeCounter("rx_bytes", 1000 + 1048576);
            const int kMBytes = 1;
            EXPECT_TRUE(headUnit->waitForCounter([](const telsgtest::Counter& c) {
                return c.receivedUnit == kMBytes && c.received == 1.0;
            })) << unit.brisklet.output();
            // A reading below the one before it, as after a restart of the interface. A plain
            // difference would be negative; counting the 512 bytes on top gives 1 + 512 / 1048576,
            // about 1.0005, hence the check for more than 1.0.
            writeCounter("rx_bytes", 512);
            EXPECT_TRUE(headUnit->waitForCounter(
                [](const telsgtest::Counter& c) { return c.receivedUnit == kMBytes && c.received > 1.0; }));
            // Goes over every counter received, so a negative value sent in passing around the
            // restart would be found even though a good one followed.
            for (const auto& c : headUnit->counters()) {
                EXPECT_GE(c.received, 0.0);
                EXPECT_GE(c.transmitted, 0.0);
            }

            // Offline mode takes the connection down.
            headUnit->setOfflineMode(true, 5);
            // The 5 is the id given with the request, handed back in the notice.
            EXPECT_TRUE(headUnit->waitFor("offlineModeChanged 1 5")) << headUnit->events();
            EXPECT_TRUE(unit.nad.waitFor("disconnectInternet", 1));

            // The WCC link comes back after a loss.
            wccPeer.drop();
            // The peer counts connections over its whole life, so the second one is the link made
            // again after the drop.
            EXPECT_TRUE(wccPeer.waitForConnections(2)) << unit.brisklet.output();
        }

        // WLAN down: the server closes and so does the WCC link.
        unit.wlan.broadcast(WlanConfInterface::Disconnected);
        EXPECT_TRUE(testkit::waitUntil([] { return !telsgtest::tcpConnects("192.168.220.10", 12651); }, 10s));
        EXPECT_TRUE(testkit::waitUntil([&] { return !wccPeer.connected(); }, 10s));
        EXPECT_EQ(unit.brisklet.stop(SIGTERM), 0) << unit.brisklet.output();
    });
}

// All cases run against one process, and each changes only what differs from the case before it.
// Their order is thus part of the test: the roaming permission given in one case, for instance,
// still stands in those after it.
TEST(BriskletProcess, AutomaticConnectionConditions) {
    wccsim::FakeWccPeer wccPeer;
    Unit unit(wccPeer.port());
    ASSERT_NO_FATAL_FAILURE(unit.start({"--debug"}));
    ASSERT_TRUE(unit.nad.waitForClients(1));
    // The WLAN event brings the WCC link (the head-unit server cannot open outside the namespace).
    unit.wlan.broadcast(WlanConfInterface::Connected);
    // The link must be up before the cases begin, since the last two send their requests over it.
    ASSERT_TRUE(wccPeer.waitForConnections(1)) << unit.brisklet.output();
    simReport(unit, "sim-1");
    accessPoint(unit, "4G");
    // UNKNOWN is enough as long as the network is not a roaming one; the first case expects a
    // connect with it.
    permissions(unit, true, nad::RoamingPermissionStatus::UNKNOWN);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> inputs;
        const char* decision;
    };
    // The inputs pick the round to be judged. An apn_size of 16 is the length of
    // "internet.example" (8 + 1 + 7), and 0 is the empty name of the case that takes it away.
    const Case cases[] = {
        {"everything holds",
         [] {},
         {"dataConnectionPermitted: 1", "mnc: 1, mcc: 262, apn_size:16"},
         "connect"},
        {"data not permitted",
         [&] { permissions(unit, false, nad::RoamingPermissionStatus::UNKNOWN); },
         {"dataConnectionPermitted: 0"},
         "impossible"},
        {"roaming, roaming data unknown",
         [&] {
             // The case before withdrew the data permission; without giving it back the round
             // would be impossible for that reason and say nothing about roaming.
             permissions(unit, true, nad::RoamingPermissionStatus::UNKNOWN);
             accessPoint(unit, "4G", true);
         },
         {"dataConnectionPermitted: 1", "isRoaming: 1"},
         "impossible"},
        {"roaming, roaming data not permitted",
         [&] { permissions(unit, true, nad::RoamingPermissionStatus::NOT_PERMITTED); },
         {"NOT PERMITTED", "isRoaming: 1"},
         "impossible"},
        {"roaming, roaming data permitted",
         [&] { permissions(unit, true, nad::RoamingPermissionStatus::PERMITTED); },
         {"roamingDataConnectionPermitted: PERMITTED", "isRoaming: 1"},
         "connect"},
        {"no access point name",
         [&] { accessPoint(unit, "4G", false, ""); },
         {"isRoaming: 0", "apn_size:0"},
         "impossible"},
        {"WCC peer asked to disconnect",
         [&] {
             // Gives back the name the case before took away, so that the peer's request is the
             // only thing left against a connect.
             accessPoint(unit, "4G");
             // Request 2 appears in the log as connectionHuRequest:1 and request 1 as
             // connectionHuRequest:0. A failing ASSERT leaves only this lambda, and the round is
             // still looked for afterwards.
             ASSERT_TRUE(wccPeer.sendRaw(wccsim::FakeWccPeer::request(2)));
         },
         {"apn_size:16", "connectionHuRequest:1"},
         "impossible"},
        {"WCC peer asked to connect again",
         [&] { ASSERT_TRUE(wccPeer.sendRaw(wccsim::FakeWccPeer::request(1))); },
         {"apn_size:16", "connectionHuRequest:0"},
         "connect"},
    };
    // Shared by all cases, so each one judges only rounds logged after the round of the case
    // before.
    size_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(autoconnectRound(unit, offset, c.inputs), c.decision) << unit.brisklet.output();
    }
    // Three cases end in "connect", but the count is read right after the last verdict is logged,
    // when that call may still be on its way to the fake modem.
    EXPECT_GE(unit.nad.count("connectInternet"), 2u);
    EXPECT_EQ(unit.brisklet.stop(SIGTERM), 0) << unit.brisklet.output();
}

// The coding and the user setting are fixed when the Unit is built, so each case needs a fresh
// Unit and process. All else allows a connect, so the tweak alone makes the decision.
TEST(BriskletProcess, AutomaticConnectionNeedsTheCodingAndTheUserSetting) {
    struct Case {
        const char* name;
        Unit::Tweak tweak;
        const char* decision;
    };
    const Case cases[] = {
        {"feature not coded",
         [](util::ParcelCollection& coding, util::ParcelCollection&) {
             // Overwrites the true that Unit's constructor put there, whereas the user setting
             // below has no default in Unit and is added.
             coding.get<bool>("AutoConnectFeatureEnabled", false) = false;
         },
         "impossible"},
        {"not enabled by default",
         [](util::ParcelCollection& coding, util::ParcelCollection&) {
             coding.get<bool>("AutoConnectDefaultEnabled", false) = false;
         },
         "impossible"},
        {"switched off by the user",
         [](util::ParcelCollection&, util::ParcelCollection& thr) {
             thr.add<bool>("thr.auto_connect_enabled") = false;
         },
         "disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 2101 is the constructor's own default, spelled out only to reach the second parameter.
        Unit unit(2101, c.tweak);
        ASSERT_NO_FATAL_FAILURE(unit.start({"--debug"}));
        ASSERT_TRUE(unit.nad.waitForClients(1));
        simReport(unit, "sim-1");
        accessPoint(unit, "4G");
        permissions(unit, true, nad::RoamingPermissionStatus::PERMITTED);
        size_t offset = 0;
        EXPECT_EQ(autoconnectRound(unit, offset, {"dataConnectionPermitted: 1", "apn_size:16"}), c.decision);
        // Whether the round was "impossible" or "disabled", no connect may have reached the modem.
        EXPECT_EQ(unit.nad.count("connectInternet"), 0u);
        EXPECT_EQ(unit.brisklet.stop(SIGTERM), 0) << unit.brisklet.output();
    }
}

}  // namespace
