// The WLAN service against a real wpa_supplicant (wired driver on veth wlan0), inside a
// private network and mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "debug/OSW_debugTest.h"
#include "netcfg/src/WlanConfService.h"
#include "netcfg/src/test/Netns.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/WlanConfProxy.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/Prerequisite.h"
#include "testing/TestRoot.h"
#include "util/SysPath.h"
#include "util/event/Event.h"
#include "util/tarn_time.h"

namespace {

using namespace std::chrono_literals;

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
    ~RealWpa() { m_process.stop(SIGTERM); }

    // One request on a socket of our own; the reply text or "" after a time-out.
    static std::string query(const std::string& command) {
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
        std::string reply;
        char buffer[4096];
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0 &&
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0 &&
            send(fd, command.data(), command.size(), 0) >= 0) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                reply.assign(buffer, static_cast<size_t>(n));
            }
        }
        if (fd >= 0) {
            close(fd);
        }
        ::unlink(local.c_str());
        return reply;
    }
    static std::string network(const char* field) { return query(std::string("GET_NETWORK 0 ") + field); }

private:
    testkit::DaemonProcess m_process;
};

// The service, its client and a fake diagnostic service, with 1/100 of the real timers.
struct Rig {
    Rig() { tarn_time_set_scale(0.01); }
    bool run(const std::function<bool()>& done) { return testkit::runUntil(io, done, 5s); }
    void connect(WlanConfInterface::Mode mode, const std::string& psk, const std::string& mac) {
        bool replied = false;
        client.setConnectionParameters(mode, "car", psk, WlanConfInterface::WPA2, mac,
                                       [&](const tarn::armi::ErrorCode& ec) {
                                           EXPECT_FALSE(ec);
                                           replied = true;
                                       });
        ASSERT_TRUE(run([&] { return replied; }));
    }

    oswtest::LogCapture log;
    testkit::LoopThread peers;
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    tarn::armi::IoService io;
    DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, WlanConfInterface::socketPath};
    WlanConfService service{io, acceptor, diagnosticProxy};
    WlanConfProxy client{io};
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
        ASSERT_TRUE(rig.diagnosticProxy.open());
        ASSERT_TRUE(rig.service.start());
        ASSERT_TRUE(rig.client.open());
        ASSERT_TRUE(rig.service.initialize());

        rig.connect(WlanConfInterface::Station, "secret-key", "02:11:22:33:44:55");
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
        rig.connect(WlanConfInterface::AccessPoint, std::string(64, 'a'), "");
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

}  // namespace
