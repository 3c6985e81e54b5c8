// The data connection: after the SIM report brisklet brings the internet up through kelvane on
// the simulated network, lumidor sets up the interface and the head unit is told the data volume.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/Unit.h"
#include "simulator/unit/UnitFiles.h"
#include "telsg/src/test/HeadUnitClient.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"

namespace {

using unitsim::Unit;

// The head unit reaches brisklet on the test's own network: the run serves it on loopback.
const char* const kWlanAddress = "127.0.0.1";
const uint16_t kPort = 12651;
const int16_t kClient = 5;

void writeCounter(const char* name, uint64_t bytes) {
    std::ofstream(testkit::prepare(std::string("/sys/class/net/usb0/statistics/") + name)) << bytes << "\n";
}

bool received(const telsgtest::HeadUnitClient& hu, const std::string& text) {
    return testkit::waitUntil([&] { return hu.events().find(text) != std::string::npos; }, Unit::kPatience);
}

// Waits until the platform log records the request.
bool platformLogShows(const std::string& request) {
    return testkit::waitUntil(
        [&] { return unitsim::readFile(Unit::platformLog()).find(request) != std::string::npos; },
        Unit::kPatience);
}

TEST(UnitDataConnection, BriskletConnectsThroughKelvaneAndTheHeadUnitSeesTheDataVolume) {
    Unit::Options options = unitsim::scaledTime();
    options.env = {{"TARN_WLAN_LOOPBACK", "1"}};
    Unit unit(options);
    writeCounter("rx_bytes", 0);
    writeCounter("tx_bytes", 0);
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_TRUE(
        testkit::waitUntil([] { return telsgtest::tcpConnects(kWlanAddress, kPort); }, Unit::kPatience))
        << unit.output();
    telsgtest::HeadUnitClient hu(std::string("tcp://") + kWlanAddress + ":" + std::to_string(kPort) + "/#0");
    hu.subscribe(kClient);

    // The SIM's network has a predefined provider entry; the head unit takes it.
    ASSERT_TRUE(received(hu, "notifyInternetAccessPointChanged internet.sim"))
        << hu.events() << unit.output();
    ASSERT_TRUE(hu.confirmAccessPoint(kClient));
    // brisklet connects by itself; kelvane activates the packet data context on the module.
    EXPECT_TRUE(unit.waitForLog("Autoconnecting internet finished")) << unit.output();
    EXPECT_TRUE(unit.waitForLog("Cmd:\"AT\\+CGACT=1\"")) << unit.output();
    // lumidor sets up the module's interface with the address the network gave, then its default
    // route, a moment later.
    for (const char* step : {"netif SIOCSIFFLAGS usb0 up", "netif SIOCADDRT default via"}) {
        EXPECT_TRUE(platformLogShows(step)) << step << "\n"
                                            << unitsim::readFile(Unit::platformLog()) << unit.output();
    }

    // The head unit is told the interface's data volume.
    writeCounter("rx_bytes", 3 * 1024 * 1024);
    writeCounter("tx_bytes", 2048);
    const int kMBytes = 1;
    EXPECT_TRUE(hu.waitForCounter([](const telsgtest::Counter& c) {
        return c.receivedUnit == kMBytes && c.received == 3.0 && c.transmitted > 0;
    })) << hu.counters().size()
        << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

}  // namespace
