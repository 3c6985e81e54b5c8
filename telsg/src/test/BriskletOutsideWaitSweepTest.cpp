// brisklet's sweep over its calls that can wait on something outside the process
// (testing/OutsideWaits.h): for each, the other end stops taking or giving, and brisklet still
// answers the head unit within a second. In a private network namespace whose WLAN carries the
// head unit's server (192.168.220.10).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fstream>
#include <memory>
#include <string>

#include "netcfg/src/test/Netns.h"
#include "simulator/wcc/FakeWccPeer.h"
#include "telsg/src/test/BriskletUnit.h"
#include "telsg/src/test/HeadUnitClient.h"
#include "testing/FullAcceptQueue.h"
#include "testing/OutsideWaitProbe.h"
#include "testing/OutsideWaitSweep.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using testkit::kLoopAnswers;
using testkit::timed;

const char* const kServerAddress = "192.168.220.10";
const uint16_t kServerPort = 12651;

class BriskletOutsideWaitSweep {
public:
    // brisklet serving the head unit on the WLAN, a head unit connected.
    void startServing() {
        ASSERT_NO_FATAL_FAILURE(unit->start({"--debug"}));
        ASSERT_TRUE(unit->wlan.waitForClients(1));  // else the event reaches nobody
        unit->wlan.broadcast(WlanConfInterface::Connected);
        ASSERT_TRUE(
            testkit::waitUntil([] { return telsgtest::tcpConnects(kServerAddress, kServerPort); }, 10s))
            << unit->brisklet.output();
        headUnit = std::make_unique<telsgtest::HeadUnitClient>("tcp://192.168.220.10:12651/#0");
    }
    void expectLoopAnswers() {
        EXPECT_LT(timed([&] { headUnit->subscribe(9); }), kLoopAnswers);
    }

    // The kernel's receive counter is a FIFO that no writer opens, the transmit counter holds more
    // than a count: both count as no counter, logged, and neither holds the start or the loop.
    void counterFiles() {
        const std::string rx = testkit::prepare("/sys/class/net/usb0/statistics/rx_bytes");
        ::unlink(rx.c_str());
        ASSERT_EQ(::mkfifo(rx.c_str(), 0600), 0);
        const std::unique_ptr<const char, void (*)(const char*)> removed(
            rx.c_str(), [](const char* path) { ::unlink(path); });
        std::ofstream(testkit::prepare("/sys/class/net/usb0/statistics/tx_bytes")) << std::string(4096, '7');
        {
            // A writer that comes and goes lets go of an open that waits for one.
            testkit::Watchdog watchdog([&] { ::close(::open(rx.c_str(), O_WRONLY | O_NONBLOCK)); });
            ASSERT_NO_FATAL_FAILURE(startServing());
        }
        expectLoopAnswers();
        const std::string out = unit->brisklet.output();
        EXPECT_NE(out.find("rx_bytes not read: not a regular file"), std::string::npos) << out;
        EXPECT_NE(out.find("tx_bytes not read: longer than a counter"), std::string::npos) << out;
    }

    // A head unit connects, sends the start of a message and reads nothing.
    void headUnitStopsReading() {
        ASSERT_NO_FATAL_FAILURE(startServing());
        const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kServerPort);
        ::inet_pton(AF_INET, kServerAddress, &address.sin_addr);
        ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::send(stalled, "\0\0\1\0", 4, MSG_NOSIGNAL), 4);
        expectLoopAnswers();
        ::close(stalled);
    }

    // The WCC peer stops reading while it sends requests whose answers back up.
    void wccPeerStopsReading() {
        ASSERT_NO_FATAL_FAILURE(startServing());
        ASSERT_TRUE(wcc.waitForConnections(1)) << unit->brisklet.output();
        wcc.setReading(false);
        std::string chunk;
        while (chunk.size() < 32 * 1024) {
            chunk += wccsim::FakeWccPeer::request(1) + wccsim::FakeWccPeer::request(2);
        }
        const int fd = wcc.connectionFd();
        ASSERT_GE(fd, 0);
        std::size_t sent = 0;
        while (sent < 512 * 1024) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 200) <= 0) {
                break;  // brisklet has stopped reading
            }
            const std::size_t at = sent % chunk.size();
            const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                break;  // the link was dropped
            }
            sent += static_cast<std::size_t>(n);
        }
        EXPECT_GE(sent, 64u * 1024) << "the flood was too small to tell";
        expectLoopAnswers();
        wcc.setReading(true);
    }

    // marlend's service accepts nothing when brisklet activates: the activation fails at once, as
    // without marlend, instead of waiting for it.
    void serviceAcceptQueueFull() {
        const testkit::FullAcceptQueue marlend("/tmp/HuService_HuAdapter");
        ASSERT_TRUE(marlend.full());
        ASSERT_NO_FATAL_FAILURE(unit->launch({"--debug"}));
        testkit::Watchdog watchdog([&] { marlend.drain(); });
        unit->vigilux.broadcast(tarn::vigilux::VigiluxInterface::AllProgramsRegistered);
        EXPECT_LT(
            timed([&] { EXPECT_TRUE(unit->brisklet.waitForOutput("failed to connect to hu service")); }),
            kLoopAnswers)
            << unit->brisklet.output();
    }

    wccsim::FakeWccPeer wcc;
    std::unique_ptr<telsgtest::Unit> unit = std::make_unique<telsgtest::Unit>(wcc.port());
    std::unique_ptr<telsgtest::HeadUnitClient> headUnit;
};

TEST(BriskletOutsideWaitSweep, EveryWaitOfBriskletLeavesTheLoopAnswering) {
    netns::runOrSkip([] {
        ASSERT_EQ(netns::run("ip addr add 192.168.220.10/24 dev wlan0 && ip link set wlan0 up"), 0);
        // Each case with a brisklet and neighbours of its own.
        const auto fresh = [](void (BriskletOutsideWaitSweep::*stall)()) {
            return [stall] {
                BriskletOutsideWaitSweep sweep;
                (sweep.*stall)();
            };
        };
        testkit::sweepOutsideWaits(
            "brisklet",
            {
                {"data counter FIFO or too long", fresh(&BriskletOutsideWaitSweep::counterFiles)},
                {"head unit stops reading", fresh(&BriskletOutsideWaitSweep::headUnitStopsReading)},
                {"WCC peer stops reading", fresh(&BriskletOutsideWaitSweep::wccPeerStopsReading)},
                {"service accept queue full", fresh(&BriskletOutsideWaitSweep::serviceAcceptQueueFull)},
            });
    });
}

}  // namespace
