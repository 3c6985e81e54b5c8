// lumidor as a process: exit statuses, activation under fake neighbours, orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "proxies/ConfigurationProxy.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/NetConfProxy.h"
#include "proxies/VigiluxInterface.h"
#include "proxies/WlanConfProxy.h"
#include "simulator/wpa/FakeWpa.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/HeldRegistration.h"
#include "util/SysPath.h"
#include "util/event/Event.h"

namespace {

using namespace std::chrono_literals;
using tarn::vigilux::VigiluxInterface;

// Returns the whole record as one string. A file that cannot be opened gives an empty string, so a
// missing record shows up as a failed search in the caller.
std::string platformRecord() {
    std::ifstream in(util::sysPath("/tmp/tarn_platform.log"));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LumidorProcess, NoSupervisorExitsWithTwoUnknownOptionIgnored) {
    testkit::DaemonProcess lumidor;
    // No fake supervisor is started in this test, so the registration has nobody to reach. Status
    // 2 belongs to that case and is not caused by the option.
    ASSERT_TRUE(lumidor.start(LUMIDOR_PATH, {"--foo"}));
    EXPECT_EQ(lumidor.waitExit(), 2) << lumidor.output();
}

// SIGTERM while the supervisor holds its answer to the registration is the normal stop of a
// program not activated, not a supervisor out of reach.
TEST(LumidorProcess, SigtermDuringTheRegistrationIsTheNormalStop) {
    const auto end = testkit::stopDuringRegistration(LUMIDOR_PATH, {"--debug"});
    // Checked first, because the status and output below only mean something if the signal came
    // while the registration was waiting.
    ASSERT_TRUE(end.registered) << end.output;
    EXPECT_EQ(end.status, 1) << end.output;
    EXPECT_EQ(end.output.find("could not connect to vigilux service"), std::string::npos) << end.output;
    // This line in the output shows that the program left through the end of main and was not
    // simply killed by the signal.
    EXPECT_NE(end.output.find("main() exit"), std::string::npos) << end.output;
}

// The program with a fake supervisor, configuration service, diagnostic service and
// wpa_supplicant stand-in.
class LumidorActivation : public ::testing::Test {
protected:
    // The replies are scripted before any test starts lumidor, since it registers on its own as
    // soon as it runs.
    void SetUp() override {
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
        ASSERT_TRUE(wpa.start());
    }
    // lumidor with 1/100 of the real timers.
    void start(const char* argument) {
        ASSERT_TRUE(lumidor.start(LUMIDOR_PATH, {argument}, {{"TARN_TIME_SCALE", "0.01"}}));
    }
    // Activation takes two steps: lumidor registers, then the supervisor announces that all
    // programs are registered. Waiting for the registration keeps the broadcast from going out too
    // early. The macro around start is needed because a failed ASSERT in a helper returns only
    // from that helper.
    void startAndActivate() {
        ASSERT_NO_FATAL_FAILURE(start("--foo"));
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s));
        vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    }

    // Declared before the fake services, which take it in their initialisers, and therefore
    // destroyed after them. For the same reason lumidor stands last: its process object goes
    // first, while the services it talks to still exist.
    testkit::LoopThread peers;
    testkit::FakeService<VigiluxInterface> vigilux{peers};
    testkit::FakeService<ConfigurationInterface> config{peers};
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    wpasim::FakeWpa wpa;
    // Loop for the test's own client proxies. It runs only inside runUntil, on the test's thread,
    // apart from the loop of the fake services.
    tarn::armi::IoService io;
    testkit::DaemonProcess lumidor;
};

TEST_F(LumidorActivation, ActivatesServesBothInterfacesAndEndsWithZeroOnSigterm) {
    config.on("getBoolean").reply(std::make_pair(true, false));
    util::ParcelCollection params;
    params.add<std::string>("ssid") = "car";
    params.add<std::string>("psk") = "secret-key";
    params.add<std::string>("encryption") = "WPA2";
    params.add<std::string>("mac") = "02:11:22:33:44:55";
    params.add<std::string>("mode") = "STA";
    params.add<std::string>("ipaddr") = "192.168.220.10";
    params.add<std::string>("netmask") = "255.255.255.0";
    config.on("getPropertyCollection").reply(std::make_pair(true, params));
    // The configuration replies must be in place by now, because lumidor asks for them once it is
    // activated.
    ASSERT_NO_FATAL_FAILURE(startAndActivate());

    // The stored parameters reach wpa_supplicant: the station chain runs to its end.
    ASSERT_TRUE(wpa.waitFor([](const std::vector<std::string>& c) {
        return std::find(c.begin(), c.end(), "RECONNECT") != c.end();
    }));
    EXPECT_EQ(wpa.count("SET_NETWORK 0 ssid \"car\""), 1u);
    // Taking the first call without a count check is sound here: the SSID "car" seen above could
    // only come from the reply to this call.
    auto category =
        config.calls("getPropertyCollection")[0].args<ConfigurationInterface::Category, std::string>();
    EXPECT_EQ(category, std::make_tuple(ConfigurationInterface::WlanConfig, std::string("params")));
    ASSERT_TRUE(diagnostic.waitForClients(1));

    // A client call on each interface.
    NetConfProxy netConf(io, "NetConf");
    WlanConfProxy wlanConf(io);
    ASSERT_TRUE(netConf.open());
    ASSERT_TRUE(wlanConf.open());
    // A value that stands for "no answer yet". The wait below ends when it has changed and
    // wlanDone is set, so the two answers may come in either order.
    int result = -100;
    bool wlanDone = false;
    netConf.setUp(NetConfInterface::IPv4, "10.0.0.2", "255.255.255.0", "10.0.0.1", "",
                  [&](int r, const tarn::armi::ErrorCode& ec) {
                      EXPECT_FALSE(ec);
                      result = r;
                  });
    wlanConf.setNetworkParameters("192.168.220.20", "255.255.255.0", [&](const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        wlanDone = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return result != -100 && wlanDone; }, 5s));
    EXPECT_EQ(result, 0);
    // Without TARN_NETIF_REAL the changes are only recorded.
    std::string record = platformRecord();
    EXPECT_NE(record.find("SIOCSIFADDR usb0 10.0.0.2"), std::string::npos) << record;
    EXPECT_NE(record.find("SIOCSIFADDR wlan0 192.168.220.20"), std::string::npos) << record;
    // The MAC comes from the stored parameters, not from the client call, so this line ties the
    // activation data to the ARP entry made for 192.168.220.1.
    EXPECT_NE(record.find("SIOCSARP wlan0 192.168.220.1 02:11:22:33:44:55"), std::string::npos) << record;

    // A stop after activation ends with 0; the same signal before activation ends with 1, as the
    // next test shows.
    EXPECT_EQ(lumidor.stop(SIGTERM), 0) << lumidor.output();
}

TEST_F(LumidorActivation, SigtermBeforeActivationEndsWithOne) {
    ASSERT_NO_FATAL_FAILURE(start("--debug"));
    // Registered: the first alive notice follows the registration reply.
    ASSERT_TRUE(vigilux.waitFor("notifyProgramAlive", 1, 20s));
    EXPECT_EQ(lumidor.stop(SIGTERM), 1) << lumidor.output();
    // The configuration service must not be asked before the supervisor's broadcast, which this
    // test never sends.
    EXPECT_EQ(config.count("getBoolean"), 0u);
}

TEST_F(LumidorActivation, MissingParameterEntryEndsThroughTheExceptionHandler) {
    config.on("getBoolean").reply(std::make_pair(false, false));
    util::ParcelCollection params;
    params.add<std::string>("ssid") = "car";
    config.on("getPropertyCollection").reply(std::make_pair(true, params));
    ASSERT_NO_FATAL_FAILURE(startAndActivate());
    // Only "ssid" is in the reply, so reading the other parameters fails. No signal is sent:
    // waitExit expects the program to end by itself, with status 1.
    EXPECT_EQ(lumidor.waitExit(), 1) << lumidor.output();
}

}  // namespace
