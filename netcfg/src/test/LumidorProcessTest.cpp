// lumidor as a process: exit statuses, activation under fake neighbours, orderly stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ConfigurationProxy.h"
#include "DiagnosticInterface.h"
#include "Event.h"
#include "FakeService.h"
#include "FakeWpa.h"
#include "NetConfProxy.h"
#include "SysPath.h"
#include "VigiluxInterface.h"
#include "WaitUntil.h"
#include "WlanConfProxy.h"

namespace {

using namespace std::chrono_literals;
using tarn::vigilux::VigiluxInterface;

pid_t spawn(const char* argument) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(LUMIDOR_PATH, LUMIDOR_PATH, argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The exit status, 128 + signal, or -1 (and killed) when it has not ended in time.
int waitExit(pid_t pid, std::chrono::milliseconds timeout = 10s) {
    int status = 0;
    bool ended = testkit::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string platformRecord() {
    std::ifstream in(util::sysPath("/tmp/tarn_platform.log"));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LumidorProcess, NoSupervisorExitsWithTwoUnknownOptionIgnored) {
    EXPECT_EQ(waitExit(spawn("--foo")), 2);
}

// The program with a fake supervisor, configuration service, diagnostic service and
// wpa_supplicant stand-in.
class LumidorActivation : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TARN_TIME_SCALE", "0.01", 1);
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
        ASSERT_TRUE(wpa.start());
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("TARN_TIME_SCALE");
    }
    void startAndActivate() {
        pid = spawn("--foo");
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s));
        vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    }

    testkit::LoopThread peers;
    testkit::FakeService<VigiluxInterface> vigilux{peers};
    testkit::FakeService<ConfigurationInterface> config{peers};
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    wpasim::FakeWpa wpa;
    tarn::armi::IoService io;
    pid_t pid = -1;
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
    ASSERT_NO_FATAL_FAILURE(startAndActivate());

    // The stored parameters reach wpa_supplicant: the station chain runs to its end.
    ASSERT_TRUE(wpa.waitFor([](const std::vector<std::string>& c) {
        return std::find(c.begin(), c.end(), "RECONNECT") != c.end();
    }));
    EXPECT_EQ(wpa.count("SET_NETWORK 0 ssid \"car\""), 1u);
    auto category =
        config.calls("getPropertyCollection")[0].args<ConfigurationInterface::Category, std::string>();
    EXPECT_EQ(category, std::make_tuple(ConfigurationInterface::WlanConfig, std::string("params")));
    ASSERT_TRUE(diagnostic.waitForClients(1));

    // A client call on each interface.
    NetConfProxy netConf(io, "NetConf");
    WlanConfProxy wlanConf(io);
    ASSERT_TRUE(netConf.open());
    ASSERT_TRUE(wlanConf.open());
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
    EXPECT_NE(record.find("SIOCSARP wlan0 192.168.220.1 02:11:22:33:44:55"), std::string::npos) << record;

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 0);
    pid = -1;
}

TEST_F(LumidorActivation, SigtermBeforeActivationEndsWithOne) {
    pid = spawn("--debug");
    // Registered: the first alive notice follows the registration reply.
    ASSERT_TRUE(vigilux.waitFor("notifyProgramAlive", 1, 20s));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 1);
    pid = -1;
    EXPECT_EQ(config.count("getBoolean"), 0u);
}

TEST_F(LumidorActivation, MissingParameterEntryEndsThroughTheExceptionHandler) {
    config.on("getBoolean").reply(std::make_pair(false, false));
    util::ParcelCollection params;
    params.add<std::string>("ssid") = "car";
    config.on("getPropertyCollection").reply(std::make_pair(true, params));
    ASSERT_NO_FATAL_FAILURE(startAndActivate());
    EXPECT_EQ(waitExit(pid), 1);
    pid = -1;
}

}  // namespace
