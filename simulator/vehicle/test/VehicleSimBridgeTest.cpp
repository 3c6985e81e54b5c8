// The socket bridge of the simulated vehicle processor, with the test in the place of the
// program on the device side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "icc/src/RpmsgFrame.h"
#include "testing/DaemonProcess.h"
#include "testing/WaitUntil.h"
#include "util/SysPath.h"

namespace {

// Sends one command line and reads until the reply ends with terminator.
std::string command(int fd, const std::string& line, const std::string& terminator = "\n") {
    std::string text = line + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string reply;
    char buffer[256];
    while (reply.size() < terminator.size() ||
           reply.compare(reply.size() - terminator.size(), terminator.size(), terminator) != 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) {
            break;
        }
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
}

// A connected command socket of the bridge; -1 when it cannot be reached.
int connectBridge() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = util::sysPath("/tmp/vehiclesim.sock");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(VehicleSimBridge, ScriptSendsAndListsFramesOfTheDevice) {
    testkit::DaemonProcess sim;
    ASSERT_TRUE(sim.start(VEHICLESIM_PATH, {}));
    ASSERT_TRUE(sim.waitForSocket("/tmp/vehiclesim.sock")) << sim.output();
    int device = open(util::sysPath("/dev/rpmsg0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    int fd = connectBridge();
    ASSERT_GE(fd, 0);

    EXPECT_EQ(command(fd, "send 27 0a1b"), "ok seq=0\n");
    EXPECT_EQ(command(fd, "shutdown"), "ok seq=1\n");
    EXPECT_EQ(command(fd, "send 27 0a1"), "error: payload is not hex\n");
    EXPECT_EQ(command(fd, "reboot"), "error: unknown command\n");
    uint8_t bytes[22];  // 10 + 2, then 10
    size_t have = 0;
    while (have < sizeof(bytes)) {
        pollfd p{device, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 20000), 0);
        ssize_t n = read(device, bytes + have, sizeof(bytes) - have);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    auto first = icc::decodeHeader(bytes);
    EXPECT_EQ(first.id, 27);
    EXPECT_EQ(first.dataSize, 2);
    EXPECT_EQ(bytes[10], 0x0a);
    EXPECT_EQ(icc::decodeHeader(bytes + 12).id, 4);

    auto reply = icc::encodeFrame({4, 7, 1, 0, 0}, {0xff});
    ASSERT_EQ(write(device, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    ASSERT_TRUE(sim.waitForOutput("rx id=4 seq=7 rSeq=1 rStatus=0 data=ff")) << sim.output();
    EXPECT_EQ(command(fd, "received", "end\n"), "id=4 seq=7 rSeq=1 rStatus=0 data=ff\nend\n");
    EXPECT_EQ(command(fd, "clear"), "ok\n");
    EXPECT_EQ(command(fd, "received", "end\n"), "end\n");
    close(fd);
    close(device);
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
}

// The process that runs the unit, whose reset line is SIGUSR1: it prints "reset" for each pull;
// and vehiclesim with the device opened as wickmor opens it.
class VehicleSimReset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(unit.startFunction([] {
            sigset_t pulled;
            sigemptyset(&pulled);
            sigaddset(&pulled, SIGUSR1);
            sigprocmask(SIG_BLOCK, &pulled, nullptr);
            std::printf("ready\n");
            std::fflush(stdout);
            for (;;) {
                int signal = 0;
                sigwait(&pulled, &signal);
                std::printf("reset\n");
                std::fflush(stdout);
            }
            return 0;
        }));
        ASSERT_TRUE(unit.waitForOutput("ready\n"));
        ASSERT_TRUE(sim.start(VEHICLESIM_PATH, {"--unit=" + std::to_string(unit.pid())}));
        ASSERT_TRUE(sim.waitForSocket("/tmp/vehiclesim.sock")) << sim.output();
        device = open(util::sysPath("/dev/rpmsg0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(device, 0);
    }
    void TearDown() override {
        if (device >= 0) {
            close(device);
        }
    }
    // The unit's reset request (message 3).
    bool request(uint16_t seq) const {
        auto frame = icc::encodeFrame({3, seq, 0, 0, 0}, {});
        return write(device, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }

    testkit::DaemonProcess unit;
    testkit::DaemonProcess sim;
    int device = -1;
};

// The unit's reset request pulls its reset line (SIGUSR1 to the process of --unit) once: the
// requests it repeats until it goes down belong to that reset, and what it left unread is dropped
// when it starts again (SIGUSR1 to vehiclesim), which arms the line for the next reset.
TEST_F(VehicleSimReset, ResetRequestResetsTheUnitOncePerStart) {
    int fd = connectBridge();
    ASSERT_GE(fd, 0);

    EXPECT_EQ(command(fd, "resets"), "resets 0\n");
    ASSERT_TRUE(request(1) && request(2) && request(3));
    ASSERT_TRUE(sim.waitForOutput("rx id=3 seq=3 ")) << sim.output();
    EXPECT_TRUE(unit.waitForOutput("reset\n")) << sim.output();
    EXPECT_EQ(command(fd, "resets"), "resets 1 resetting\n");
    EXPECT_NE(sim.output().find("reset request (seq=1) from the unit: resetting it (reset 1)"),
              std::string::npos)
        << sim.output();
    // A request the old run left half written is dropped when the unit starts again.
    auto torn = icc::encodeFrame({3, 4, 0, 0, 0}, {});
    ASSERT_EQ(write(device, torn.data(), 4), 4);
    ASSERT_EQ(kill(sim.pid(), SIGUSR1), 0);
    ASSERT_TRUE(
        testkit::waitUntil([fd] { return command(fd, "resets") == "resets 1\n"; }, std::chrono::seconds(20)));
    ASSERT_TRUE(request(5));
    ASSERT_TRUE(sim.waitForOutput("rx id=3 seq=5 ")) << sim.output();
    EXPECT_TRUE(unit.waitForOutput("reset\nreset\n")) << sim.output();
    EXPECT_EQ(command(fd, "resets"), "resets 2 resetting\n");
    EXPECT_EQ(sim.output().find("seq=4"), std::string::npos) << sim.output();
    EXPECT_EQ(unit.output(), "ready\nreset\nreset\n");
    close(fd);
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
}

// The power-on takes effect while no client is on the socket (scripts/unit connects none): the
// unit's reset request, repeated as wickmor repeats it, pulls the line again.
TEST_F(VehicleSimReset, PowerOnArmsTheLineWithoutAClient) {
    ASSERT_TRUE(request(1));
    ASSERT_TRUE(unit.waitForOutput("reset\n")) << sim.output();
    ASSERT_EQ(kill(sim.pid(), SIGUSR1), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool pulled = false;
    for (uint16_t seq = 2; !pulled && std::chrono::steady_clock::now() < end; ++seq) {
        ASSERT_TRUE(request(seq));
        pulled = unit.waitForOutput("reset\nreset\n", std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(pulled) << sim.output();
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
}

}  // namespace
