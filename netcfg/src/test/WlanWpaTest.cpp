// The WLAN service against a real wpa_supplicant (wired driver on veth wlan0), inside a
// private network and mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "netcfg/src/test/Netns.h"
#include "netcfg/src/test/WlanRig.h"
#include "simulator/wpa/FakeWpa.h"
#include "testing/DaemonProcess.h"
#include "testing/Prerequisite.h"
#include "testing/TestRoot.h"
#include "util/SysPath.h"
#include "util/event/Event.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;
using wlantest::Rig;

// The control socket where lumidor looks for it: under the test's TARN_ROOT.
const char* const kCtrlSocket = "/var/run/wpa_supplicant/wlan0";

// wpa_supplicant on wlan0 with network 0, its control directory under TARN_ROOT.
class RealWpa {
public:
    bool start() {
        std::string socket = testkit::prepare(kCtrlSocket);
        std::string dir = std::filesystem::path(socket).parent_path();
        std::string conf = testkit::root() + "/wpa_supplicant.conf";
        std::ofstream(conf) << "ctrl_interface=" << dir
                            << "\nnetwork={\n  ssid=\"init\"\n  key_mgmt=NONE\n  disabled=1\n}\n";
        if (netns::run("ip link set wlan0 up") != 0) {
            return false;
        }
        return m_process.start("wpa_supplicant", {"-D", "wired", "-i", "wlan0", "-c", conf}) &&
               m_process.waitForSocket(kCtrlSocket);
    }
    ~RealWpa() { stop(); }
    // wpa_supplicant ends and removes its control socket.
    void stop() { m_process.stop(SIGTERM); }

    // Sends the requests on a socket of our own, then reads replies until one begins with
    // last or none comes for 2 s; the replies read.
    static std::vector<std::string> exchange(const std::vector<std::string>& requests,
                                             const std::string& last) {
        std::string local = util::sysPath("/tmp/wpa_query");
        ::unlink(local.c_str());
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un self{};
        self.sun_family = AF_UNIX;
        std::strncpy(self.sun_path, local.c_str(), sizeof(self.sun_path) - 1);
        sockaddr_un peer{};
        peer.sun_family = AF_UNIX;
        std::strncpy(peer.sun_path, util::sysPath(kCtrlSocket).c_str(), sizeof(peer.sun_path) - 1);
        timeval timeout{2, 0};
        std::vector<std::string> replies;
        bool sent = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
                    connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0 &&
                    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
        for (const auto& request : requests) {
            sent = sent && send(fd, request.data(), request.size(), 0) >= 0;
        }
        char buffer[4096];
        while (sent) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0) {
                break;
            }
            replies.emplace_back(buffer, static_cast<size_t>(n));
            if (replies.back().compare(0, last.size(), last) == 0) {
                break;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
        ::unlink(local.c_str());
        return replies;
    }
    // One request; the reply text or "" after a time-out.
    static std::string query(const std::string& command) {
        auto replies = exchange({command}, "");
        return replies.empty() ? "" : replies[0];
    }
    // The answer to the request, "(none)" when the answer to a "PING" sent after it comes
    // first: wpa_supplicant answers in order.
    static std::string answerOf(const std::string& request) {
        auto replies = exchange({request, "PING"}, "PONG");
        return replies.size() == 2 ? replies[0] : replies.size() == 1 ? "(none)" : "(no PONG)";
    }
    static std::string network(const char* field) { return query(std::string("GET_NETWORK 0 ") + field); }

private:
    testkit::DaemonProcess m_process;
};

bool wpaAvailable() {
    return netns::run("command -v wpa_supplicant") == 0;
}

TEST(WlanWpa, StationThenAccessPointChainAgainstRealSupplicant) {
    TARN_REQUIRE(wpaAvailable(), "wpa_supplicant is not installed (Debian package wpasupplicant)");
    netns::runOrSkip([] {
        RealWpa wpa;
        ASSERT_TRUE(wpa.start());
        Rig rig;
        ASSERT_TRUE(rig.open());
        ASSERT_TRUE(rig.service.initialize());

        EXPECT_EQ(rig.set("car"), 0);
        ASSERT_TRUE(rig.run([&] { return rig.log.contains("wpa network reconnected"); }));
        EXPECT_EQ(RealWpa::network("ssid"), "\"car\"");
        EXPECT_EQ(RealWpa::network("proto"), "RSN");
        EXPECT_EQ(RealWpa::network("key_mgmt"), "WPA-PSK");
        EXPECT_EQ(RealWpa::network("auth_alg"), "OPEN");
        EXPECT_EQ(RealWpa::network("mode"), "0");
        EXPECT_EQ(RealWpa::network("bssid"), "02:11:22:33:44:55");
        EXPECT_EQ(RealWpa::network("disabled"), "0");
        // The real STATUS reply is polled and read: associated, not completed, so no event.
        ASSERT_TRUE(rig.run([&] { return rig.log.contains("wpa_state="); }));
        EXPECT_EQ(rig.diagnostic.count("updateWlanStatus"), 0u);

        rig.log.clear();
        EXPECT_EQ(rig.set(WlanConfInterface::AccessPoint, "car", std::string(64, 'a'), ""), 0);
        ASSERT_TRUE(rig.run([&] { return rig.log.contains("wpa network selected correctly"); }));
        EXPECT_TRUE(rig.log.contains("AP frequency set correctly"));
        EXPECT_EQ(RealWpa::network("mode"), "2");
        EXPECT_EQ(RealWpa::network("frequency"), "2437");
        for (const auto& line : rig.log.texts()) {
            EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
            EXPECT_EQ(line.find("reconnected"), std::string::npos) << line;
            EXPECT_EQ(line.find(std::string(64, 'a')), std::string::npos) << line;
        }
    });
}

// The stand-in answers as wpa_supplicant 2.10 does to the values it refuses and to a
// request it does not read (and to "PING", which every row relies on).
TEST(WlanWpa, StandInAnswersAsRealSupplicant) {
    TARN_REQUIRE(wpaAvailable(), "wpa_supplicant is not installed (Debian package wpasupplicant)");
    netns::runOrSkip([] {
        auto ssid = [](const std::string& value) { return "SET_NETWORK 0 ssid \"" + value + "\""; };
        // The longest SSID request wpa_supplicant still reads, and one byte more.
        const std::string longest = ssid(std::string(wpasim::FakeWpa::kMaxRequest - ssid("").size(), 's'));
        const struct {
            std::string request;
            const char* answer;
        } cases[] = {
            {ssid(std::string(32, 's')), "OK\n"},
            {ssid(std::string(33, 's')), "FAIL\n"},
            {ssid(std::string("ca\0r", 4)), "FAIL\n"},
            {ssid(""), "OK\n"},
            {ssid("a\"b"), "OK\n"},
            {longest, "FAIL\n"},
            {longest + "s", "(none)"},
            {ssid(std::string(9000, 's')), "(none)"},
            {"SET_NETWORK 0 psk \"secret-key\"", "OK\n"},
            {"SET_NETWORK 0 psk \"short\"", "FAIL\n"},
            {"SET_NETWORK 0 psk " + std::string(64, 'a'), "OK\n"},
            {"SET_NETWORK 0 psk " + std::string(64, 'g'), "FAIL\n"},
            {"BSSID 0 02:11:22:33:44:55", "OK\n"},
            {"BSSID 0 02:11:22:33:44:5", "FAIL\n"},
            {"BSSID 0 2:11:22:33:44:55", "FAIL\n"},
            {"BSSID 0 02:11:22:33:44:55:66", "OK\n"},
            {"BSSID 0 ", "FAIL\n"},
        };
        std::vector<std::string> real;
        {
            RealWpa wpa;
            ASSERT_TRUE(wpa.start());
            for (const auto& c : cases) {
                real.push_back(RealWpa::answerOf(c.request));
            }
        }
        wpasim::FakeWpa fake;
        ASSERT_TRUE(fake.start());
        for (size_t i = 0; i < real.size(); ++i) {
            SCOPED_TRACE(cases[i].request.substr(0, 40) + " (" + std::to_string(cases[i].request.size()) +
                         " bytes)");
            EXPECT_EQ(real[i], cases[i].answer);
            EXPECT_EQ(RealWpa::answerOf(cases[i].request), cases[i].answer);
        }
    });
}

// wpa_supplicant starts after the settings, then restarts: each time they reach it, and a
// value it would refuse never does.
TEST(WlanWpa, SettingsReachLateAndRestartedSupplicant) {
    TARN_REQUIRE(wpaAvailable(), "wpa_supplicant is not installed (Debian package wpasupplicant)");
    netns::runOrSkip([] {
        Rig rig;
        ASSERT_TRUE(rig.open());
        ASSERT_TRUE(rig.service.initialize());
        EXPECT_EQ(rig.set("car"), 0);
        EXPECT_EQ(
            rig.set(WlanConfInterface::Station, std::string(33, 's'), "secret-key", "02:11:22:33:44:55"),
            EINVAL);
        {
            RealWpa wpa;
            ASSERT_TRUE(wpa.start());
            ASSERT_TRUE(rig.run([&] { return rig.log.contains("wpa network reconnected"); }));
            EXPECT_EQ(RealWpa::network("ssid"), "\"car\"");
            EXPECT_EQ(RealWpa::network("bssid"), "02:11:22:33:44:55");
            rig.log.clear();
            wpa.stop();
        }
        // A request on its way when it ended is given up.
        tarn_time_advance_ms(WlanConfService::kReplyTimeoutMs);
        rig.runFor(50ms);
        RealWpa again;
        ASSERT_TRUE(again.start());
        EXPECT_EQ(RealWpa::network("ssid"), "\"init\"");
        ASSERT_TRUE(rig.run([&] { return rig.log.contains("wpa network reconnected"); }));
        EXPECT_EQ(RealWpa::network("ssid"), "\"car\"");
        EXPECT_EQ(RealWpa::network("disabled"), "0");
        EXPECT_EQ(rig.lines("ERROR"), 1u);
        EXPECT_EQ(rig.lines("wpa_supplicant answers again"), 1u);
        if (::testing::Test::HasFailure()) {
            rig.log.print();
        }
    });
}

// WAPI, which wpa_supplicant cannot do here, is refused before anything changes: the settings in
// force stay with wpa_supplicant and reach it again after its restart.
TEST(WlanWpa, WapiIsRefusedAndTheSettingsInForceStay) {
    TARN_REQUIRE(wpaAvailable(), "wpa_supplicant is not installed (Debian package wpasupplicant)");
    netns::runOrSkip([] {
        Rig rig;
        ASSERT_TRUE(rig.open());
        ASSERT_TRUE(rig.service.initialize());
        {
            RealWpa wpa;
            ASSERT_TRUE(wpa.start());
            EXPECT_EQ(rig.set("car"), 0);
            ASSERT_TRUE(rig.run([&] { return rig.log.contains("wpa network reconnected"); }));
            rig.log.clear();
            EXPECT_EQ(rig.set(WlanConfInterface::Station, "wapi-net", "wapi-secret", "02:11:22:33:44:66",
                              WlanConfInterface::WAPI),
                      EINVAL);
            rig.runFor(50ms);
            EXPECT_EQ(RealWpa::network("ssid"), "\"car\"");
            EXPECT_EQ(RealWpa::network("bssid"), "02:11:22:33:44:55");
            EXPECT_EQ(rig.lines("wpa network reconnected"), 0u);
            wpa.stop();
        }
        tarn_time_advance_ms(WlanConfService::kReplyTimeoutMs);
        rig.runFor(50ms);
        RealWpa again;
        ASSERT_TRUE(again.start());
        ASSERT_TRUE(rig.run([&] { return rig.log.contains("wpa network reconnected"); }));
        EXPECT_EQ(RealWpa::network("ssid"), "\"car\"");
        EXPECT_EQ(RealWpa::network("bssid"), "02:11:22:33:44:55");
        EXPECT_EQ(RealWpa::network("disabled"), "0");
        EXPECT_EQ(rig.lines("wapi-secret"), 0u);
        if (::testing::Test::HasFailure()) {
            rig.log.print();
        }
    });
}

}  // namespace
