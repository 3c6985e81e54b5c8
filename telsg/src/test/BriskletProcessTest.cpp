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
#include "telsg/src/test/HeadUnitClient.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using tarn::vigilux::VigiluxInterface;
using Events = nad::ConnectionEvents;

const char* const kHeadUnitUri = "tcp://192.168.220.10:12651/#0";

TEST(BriskletProcess, CommandLineAndSupervisorFailures) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {{"--debug", "--bogus"}, 1, "Unknown command line parameter, exiting!"},
        {{"--debug", "--phone"}, 1, "Unknown command line parameter, exiting!"},
        {{"--debug"}, 2, "could not connect to vigilux service"},
        {{"--debug", "--phoneonly"}, 2, "could not connect to vigilux service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        testkit::DaemonProcess brisklet;
        ASSERT_TRUE(brisklet.start(testkit::binary("telsg/src/brisklet"), c.args));
        EXPECT_EQ(brisklet.waitExit(), c.status) << brisklet.output();
        EXPECT_NE(brisklet.output().find(c.text), std::string::npos) << brisklet.output();
        EXPECT_EQ(brisklet.output().find("shutdown broker"), std::string::npos);
    }
}

// brisklet with fake neighbours on their sockets.
class Unit {
public:
    explicit Unit(uint16_t wccPort = 2101) {
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
        util::ParcelCollection coding;
        coding.add<bool>("wccProotcolUsage") = true;
        coding.add<int>("dpdKeepAliveFailedProbes") = 10;
        coding.add<int>("dpdKeepAliveInterval") = 1;
        coding.add<int>("dpdKeepAliveTime") = 1;
        coding.add<bool>("AutoConnectFeatureEnabled") = true;
        coding.add<bool>("AutoConnectDefaultEnabled") = true;
        config.on("getPropertyCollection").reply(std::make_pair(true, coding));
        util::ParcelCollection thr;
        thr.add<std::string>("thr.wcc_host_ip") = "127.0.0.1";
        thr.add<std::string>("thr.wcc_host_port") = std::to_string(wccPort);
        config.on("getCategoryProperties").reply(thr);
        config.on("getAllPropertyCollections").reply(ConfigurationInterface::CollectionPairs{});
        for (const char* method : {"connectInternet", "disconnectInternet", "getInternetConnectionStatus"}) {
            nad.on(method).replyDone();
        }
    }

    void start(const std::vector<std::string>& args) {
        ASSERT_TRUE(
            brisklet.start(testkit::binary("telsg/src/brisklet"), args, {{"TARN_TIME_SCALE", "0.01"}}));
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s)) << brisklet.output();
        vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
        ASSERT_TRUE(brisklet.waitForOutput("modules activated")) << brisklet.output();
    }

    void nadEvent(Events::EventId id, const std::function<void(util::ParcelCollection&)>& fill) {
        nad::ConnectionEvent ev(id);
        fill(ev.getParcels());
        nad.broadcast(ev);
    }

    testkit::LoopThread loop;
    testkit::FakeService<VigiluxInterface> vigilux{loop};
    testkit::FakeService<ConfigurationInterface> config{loop};
    testkit::FakeService<NadAdapterInterface> nad{loop};
    testkit::FakeService<HuAdapterInterface> hu{loop};
    testkit::FakeService<WlanConfInterface> wlan{loop};
    testkit::FakeService<DiagnosticInterface> diagnostic{loop};
    testkit::DaemonProcess brisklet;
};

TEST(BriskletProcess, PhoneOnlyLeavesTheModemUnconnectedAndStopsOnSigterm) {
    for (const char* option : {"--phoneonly", "--phoneonly=yes"}) {
        SCOPED_TRACE(option);
        Unit unit;
        ASSERT_NO_FATAL_FAILURE(unit.start({"--debug", option}));
        const std::string out = unit.brisklet.output();
        EXPECT_NE(out.find("connection to nad not allowed - phone only"), std::string::npos) << out;
        EXPECT_NE(out.find("connected to ARMI services"), std::string::npos);
        EXPECT_EQ(unit.nad.clientCount(), 0u);
        EXPECT_TRUE(unit.wlan.waitForClients(1));
        EXPECT_EQ(unit.brisklet.stop(SIGTERM), 0) << unit.brisklet.output();
        for (const char* line : {"signal 15 - exit quorlane service now", "Stop telsg quorlane Server",
                                 "stop io_service", "shutdown broker", "main() exit"}) {
            EXPECT_NE(unit.brisklet.output().find(line), std::string::npos) << line;
        }
    }
}

bool tcpConnects(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
}

void writeCounter(const char* name, uint64_t bytes) {
    std::ofstream(testkit::prepare(std::string("/sys/class/net/usb0/statistics/") + name)) << bytes << "\n";
}

void accessPoint(Unit& unit, const char* generation) {
    unit.nadEvent(Events::EventIdInternetAccessPointChanged, [generation](util::ParcelCollection& p) {
        p.add<uint16_t>("mnc") = 1;
        p.add<uint16_t>("mcc") = 262;
        p.add<uint16_t>("homeMnc") = 1;
        p.add<uint16_t>("homeMcc") = 262;
        p.add<bool>("isConnected") = false;
        p.add<bool>("isAvailable") = true;
        p.add<bool>("isConfigured") = true;
        p.add<bool>("alwaysConnectAutomatically") = false;
        p.add<bool>("isRoaming") = false;
        p.add<bool>("isAutoConfigured") = false;
        auto& config = p.add<NadAdapterInterface::ProviderConnectionConfiguration>("connectionConfiguration");
        config.accessPointName = "internet.example";
        config.password = "pw-never-logged";
        config.pdpType = 1;
        p.add<std::string>("deviceId") = "modem";
        p.add<std::string>("mobileNetworkGeneration") = generation;
        p.add<int>("inactivityTimeout") = 10;
        p.add<nad::DataVolumeCounter>("dataVolumeCounter");
        p.add<nad::InternetConnectionNetworkType>("mobileNetworkTechnology") =
            nad::InternetConnectionNetworkType::LTE;
    });
}

void connectionStatus(Unit& unit, nad::InternetConnectionStatus status) {
    unit.nadEvent(Events::EventIdInternetConnectionStatus, [status](util::ParcelCollection& p) {
        p.add<nad::InternetConnectionStatus>("status") = status;
    });
}

TEST(BriskletProcess, HeadUnitServerTelephoneEventsInternetConnectionAndWccOnTheWlan) {
    netns::runOrSkip([] {
        ASSERT_EQ(netns::run("ip addr add 192.168.220.10/24 dev wlan0 && ip link set wlan0 up"), 0);
        wccsim::FakeWccPeer wccPeer;
        Unit unit(wccPeer.port());
        writeCounter("rx_bytes", 1000);
        writeCounter("tx_bytes", 1000);
        ASSERT_NO_FATAL_FAILURE(unit.start({"--debug"}));
        ASSERT_TRUE(unit.nad.waitForClients(1));
        ASSERT_TRUE(unit.wlan.waitForClients(1));
        EXPECT_FALSE(tcpConnects("192.168.220.10", 12651)) << "server open before the WLAN is up";

        // WLAN up: the head unit's server opens and the WCC link comes up.
        unit.wlan.broadcast(WlanConfInterface::Connected);
        ASSERT_TRUE(testkit::waitUntil([] { return tcpConnects("192.168.220.10", 12651); }, 10s))
            << unit.brisklet.output();
        ASSERT_TRUE(wccPeer.waitForConnections(1)) << unit.brisklet.output();
        EXPECT_TRUE(unit.nad.waitFor("getInternetConnectionStatus", 1));

        {
            auto headUnit = std::make_unique<telsgtest::HeadUnitClient>(kHeadUnitUri);
            headUnit->subscribe(5);

            // A SIM, its network and the permissions: 5 s later the connection comes up by itself.
            unit.nadEvent(Events::EventIdSimIdReady,
                          [](util::ParcelCollection& p) { p.add<std::string>("identity") = "sim-1"; });
            accessPoint(unit, "3,5G");
            EXPECT_TRUE(headUnit->waitFor("notifyInternetAccessPointChanged internet.example 3 0"))
                << headUnit->events();
            unit.nadEvent(Events::EventIdDataConnectionPermissionsReady, [](util::ParcelCollection& p) {
                p.add<bool>("dataConnectionPermition") = true;
                p.add<nad::RoamingPermissionStatus>("roamingDataConnectionPermition") =
                    nad::RoamingPermissionStatus::PERMITTED;
                p.add<nad::RoamingPermissionStatus>("networkRoamingPermission") =
                    nad::RoamingPermissionStatus::PERMITTED;
            });
            EXPECT_TRUE(headUnit->waitFor("dataConnectionPermissionChanged 1 0 0")) << headUnit->events();
            ASSERT_TRUE(unit.nad.waitFor("connectInternet", 1, 10s)) << unit.brisklet.output();
            EXPECT_EQ(unit.brisklet.output().find("pw-never-logged"), std::string::npos);

            // Connected: the data volume goes out, also across a restart of the interface counter.
            connectionStatus(unit, nad::InternetConnectionStatus::connected);
            ASSERT_TRUE(wccPeer.waitForFrames(1));  // both listeners have seen the status
            writeCounter("rx_bytes", 1000 + 1048576);
            const int kMBytes = 1;
            EXPECT_TRUE(headUnit->waitForCounter([](const telsgtest::Counter& c) {
                return c.receivedUnit == kMBytes && c.received == 1.0;
            })) << unit.brisklet.output();
            writeCounter("rx_bytes", 512);
            EXPECT_TRUE(headUnit->waitForCounter(
                [](const telsgtest::Counter& c) { return c.receivedUnit == kMBytes && c.received > 1.0; }));
            for (const auto& c : headUnit->counters()) {
                EXPECT_GE(c.received, 0.0);
                EXPECT_GE(c.transmitted, 0.0);
            }

            // Offline mode takes the connection down.
            headUnit->setOfflineMode(true, 5);
            EXPECT_TRUE(headUnit->waitFor("offlineModeChanged 1 5")) << headUnit->events();
            EXPECT_TRUE(unit.nad.waitFor("disconnectInternet", 1));

            // The WCC link comes back after a loss.
            wccPeer.drop();
            EXPECT_TRUE(wccPeer.waitForConnections(2)) << unit.brisklet.output();
        }

        // WLAN down: the server closes and so does the WCC link.
        unit.wlan.broadcast(WlanConfInterface::Disconnected);
        EXPECT_TRUE(testkit::waitUntil([] { return !tcpConnects("192.168.220.10", 12651); }, 10s));
        EXPECT_TRUE(testkit::waitUntil([&] { return !wccPeer.connected(); }, 10s));
        EXPECT_EQ(unit.brisklet.stop(SIGTERM), 0) << unit.brisklet.output();
    });
}

}  // namespace
