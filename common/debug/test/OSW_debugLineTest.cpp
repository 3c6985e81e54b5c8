// Log lines: kinds, suppression, cut, memory dump and the console copy.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugTest.h"
#include "testing/DaemonProcess.h"

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;

class DebugLine : public ::testing::Test {
protected:
    // The console switch is no part of the fixture, so a test that turns it on would leave it on
    // for the next one.
    void TearDown() override { OSW_debugEnableConsole(0); }

    oswtest::LogCapture m_log;
};

// A negative level drops the line, 0 and 1 log alike and leave no trace of the level in the text;
// a null format gives no line.
TEST_F(DebugLine, LevelIsOnlyASwitch) {
    OSW_debugOut(-1, "hidden %d", 1);
    OSW_debugOut(0, "shown %d", 0);
    OSW_debugOut(1, "shown %d", 1);
    OSW_debugOut(0, nullptr);
    EXPECT_THAT(m_log.lines(),
                ElementsAre(Pair(OSW_DEBUG_KIND_OUT, "shown 0"), Pair(OSW_DEBUG_KIND_OUT, "shown 1")));
}

TEST_F(DebugLine, ErrorReportsNameFileAndLine) {
    // Must stand directly above OSW_ERROR, which reports the line it is written on.
    int line = __LINE__ + 1;
    OSW_ERROR("could not connect to %s service", "vigilux");
    OSW_debugError("plain");
    EXPECT_THAT(m_log.lines(), ElementsAre(Pair(OSW_DEBUG_KIND_ERROR,
                                                "ERROR: OSW_debugLineTest.cpp:" + std::to_string(line) +
                                                    ": could not connect to vigilux service"),
                                           Pair(OSW_DEBUG_KIND_ERROR, "plain")));
}

TEST_F(DebugLine, TextArgumentStaysOnOneLine) {
    OSW_debugOut(0, "got [%s]", "two\nlines\x01");
    EXPECT_THAT(m_log.texts(), ElementsAre("got [two\\nlines\\x01]"));
}

TEST_F(DebugLine, LongLineIsCutTo510CharactersPlusLineFeed) {
    std::string text(600, 'y');
    OSW_debugEnableConsole(1);
    ::testing::internal::CaptureStdout();
    OSW_debugOut(0, "%s", text.c_str());
    std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(m_log.texts().size(), 1u);
    EXPECT_EQ(m_log.texts()[0], std::string(510, 'y'));
    // The last 512 characters are the blank after the prefix, 510 of the text and the line feed;
    // the time stamp and program name before them do not count against the cut.
    EXPECT_EQ(console.substr(console.size() - 512), ' ' + std::string(510, 'y') + '\n');
}

TEST_F(DebugLine, MemDumpOfTwentyBytes) {
    uint8_t data[20];
    for (int i = 0; i < 20; ++i) {
        // Multiples of 17 give bytes with two equal digits up to FF; from the 17th on they wrap:
        // 16 * 17 = 272 is stored as 0x10, 17 * 17 = 289 as 0x21.
        data[i] = static_cast<uint8_t>(i * 17);
    }
    OSW_debugMemDump(-1, data, sizeof(data));
    EXPECT_TRUE(m_log.lines().empty());
    OSW_debugMemDump(0, data, sizeof(data));
    char first[32];
    char second[32];
    OSW_debugFormat(first, sizeof(first), "[%p]: ", static_cast<void*>(data));
    // The second row begins 16 bytes on and holds the 4 that remain. A short row keeps the blank
    // behind its last byte, a full one has none.
    OSW_debugFormat(second, sizeof(second), "[%p]: ", static_cast<void*>(data + 16));
    EXPECT_THAT(m_log.lines(),
                ElementsAre(Pair(OSW_DEBUG_KIND_OUT,
                                 std::string(first) + "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"),
                            Pair(OSW_DEBUG_KIND_OUT, std::string(second) + "10 21 32 43 ")));
}

// Hours are padded with blanks to three places and grow beyond them rather than wrap at a day:
// 3661001 ms is 1 hour, 1 minute, 1 second and 1 ms, and 1000 hours take four places.
TEST(DebugConsole, TimeStamp) {
    struct {
        unsigned long long ms;
        const char* text;
    } const cases[] = {
        {5123, "  0:00:05:123"},
        {3600000ULL + 61001, "  1:01:01:001"},
        {100ULL * 3600000 + 59 * 60000 + 59999, "100:59:59:999"},
        {1000ULL * 3600000, "1000:00:00:000"},
    };
    for (const auto& c : cases) {
        char stamp[32];
        OSW_debugConsoleStamp(stamp, sizeof(stamp), c.ms);
        EXPECT_STREQ(stamp, c.text);
    }
}

TEST(DebugConsole, LinesGoToTheKindsStream) {
    oswtest::LogCapture log;
    // Comes before the captures, as it prints a line of its own and the patterns below must match
    // the whole captured text.
    OSW_debugInit(1, "TST", "/usr/bin/marlend");
    ::testing::internal::CaptureStdout();
    OSW_debugOut(0, "HuAdapter::%s() ready", "start");
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStderr();
    OSW_debugError("broken");
    std::string err = ::testing::internal::GetCapturedStderr();
    OSW_debugEnableConsole(0);
    ::testing::internal::CaptureStdout();
    OSW_debugOut(0, "quiet");
    std::string quiet = ::testing::internal::GetCapturedStdout();
    OSW_debugDeinit();

    EXPECT_THAT(out, MatchesRegex("\\[ *[0-9]+:[0-9][0-9]:[0-9][0-9]:[0-9][0-9][0-9]\\] /usr/bin/marlend>\t "
                                  "HuAdapter::start\\(\\) ready\n"));
    EXPECT_THAT(err, MatchesRegex("\\[.*\\] /usr/bin/marlend>\t broken\n"));
    EXPECT_EQ(quiet, "");
    // Switching the console off stops the copy only; the log still gets the line.
    EXPECT_TRUE(log.contains("quiet"));
}

// Every daemon of the unit writes its console copies into one pipe: each line must leave in one
// write, or lines of two daemons cut into each other. A packet socket as console keeps each write
// apart, so the reader sees how the lines were written.
TEST(DebugConsole, EachConsoleLineLeavesInOneWrite) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.startFunction([&] {
        // Both streams go to the same socket, so the packets also show the order of output and
        // error lines.
        if (dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) {
            return 2;
        }
        OSW_debugInit(1, "TST", "marlend");
        OSW_debugOut(0, "out line %d", 1);
        OSW_debugError("error line %d", 2);
        OSW_debugDeinit();
        return 0;
    }));
    close(fds[1]);
    EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
    std::vector<std::string> writes;
    char buffer[4096];
    ssize_t n;
    // The child has ended, so its packets are already queued and the read need not wait: it stops
    // when the queue is empty. Each recv takes one packet, which makes each element one write.
    while ((n = recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        writes.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    EXPECT_THAT(writes, ElementsAre("OSW_debugInit(marlend)stderr redirection test\n",
                                    MatchesRegex("\\[.*\\] marlend>\t out line 1\n"),
                                    MatchesRegex("\\[.*\\] marlend>\t error line 2\n")));
}

// A console whose other end takes nothing: the writing end, a way to make it take again, and a read of
// what it took.
struct StalledConsole {
    // Stays -1 when the console could not be set up, which the test checks before use.
    int fd = -1;
    std::function<void()> release;
    int readFd = -1;
};

// The console's reader stopped: a pipe filled up.
StalledConsole pipeNobodyReads() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);
    (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    // Ends when the full pipe refuses a write, whatever size the pipe really has. Blocking mode is
    // then set again, so that a plain write by the log layer would hang here.
    while (write(fds[1], filler.data(), filler.size()) > 0) {
    }
    (void)fcntl(fds[1], F_SETFL, 0);
    const int readFd = fds[0];
    return {fds[1],
            [readFd] {
                // Emptying the pipe makes room for the writer. The read end no longer blocks, so
                // the loop ends at the empty pipe although the write end is still open.
                char buffer[4096];
                (void)fcntl(readFd, F_SETFL, O_NONBLOCK);
                while (read(readFd, buffer, sizeof buffer) > 0) {
                }
            },
            readFd};
}

// A terminal held with Ctrl-S.
StalledConsole terminalHeld() {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return {};
    }
    // Stops output on the slave side, where the log layer writes; what passes after the release is
    // read from the master.
    tcflow(slave, TCOOFF);
    return {slave, [slave] { tcflow(slave, TCOON); }, master};
}

// What the console's reader gets, until the text has come (or nothing comes for a while).
std::string readUntil(int fd, const std::string& last) {
    std::string text;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // The text may come in pieces, so the search runs over all that was read so far. The 5 seconds
    // hold for each wait, not for the whole call.
    while (text.find(last) == std::string::npos && poll(&p, 1, last.empty() ? 0 : 5000) > 0) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A console that takes nothing neither holds up the thread that logs (a daemon's loop) nor keeps a
// line from the log: its copies are dropped after a short wait, then at once, and counted; once it
// takes lines again, a line on it says how many it missed.
TEST(DebugConsole, AConsoleThatTakesNothingHoldsUpNoLine) {
    const struct {
        const char* name;
        StalledConsole (*open)();
    } cases[] = {{"a pipe nobody reads", pipeNobodyReads}, {"a terminal held", terminalHeld}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.startFunction([&] {
            StalledConsole console = c.open();
            // Keeps the child's first standard output before 1 and 2 are turned to the stalled
            // console; a failure message written there would be lost or hang.
            const int report = dup(1);
            if (console.fd < 0 || report < 0 || dup2(console.fd, 1) < 0 || dup2(console.fd, 2) < 0) {
                // 2 means the setup failed, 1 a failed check.
                return 2;
            }
            const auto fail = [report](const std::string& what) {
                (void)!write(report, what.data(), what.size());
                return 1;
            };
            oswtest::LogCapture log;
            OSW_debugEnableConsole(1);
            const int lines = 100;
            const auto begin = std::chrono::steady_clock::now();
            for (int i = 0; i < lines; ++i) {
                OSW_debugOut(0, "out line %d", i);
                OSW_debugError("error line %d", i);
            }
            const auto took = std::chrono::steady_clock::now() - begin;
            // The limit covers 200 calls, so even a wait of 10 ms for each line, 2 seconds in all,
            // would fail.
            if (took > std::chrono::seconds(1)) {
                return fail("logging took " + std::to_string(took.count() / 1000000) + " ms\n");
            }
            // Every line of both kinds must be in the log, though the console took none.
            if (log.texts().size() != 2u * lines) {
                return fail("the log has " + std::to_string(log.texts().size()) + " lines\n");
            }
            console.release();
            readUntil(console.readFd, "");
            OSW_debugOut(0, "out again");
            // Each stream reports its drops with its own next line, so both kinds are logged
            // again.
            OSW_debugError("error again");
            // This text is written last, so the notices and the other line have come before it.
            const std::string seen = readUntil(console.readFd, "error again");
            for (const char* part : {">\t 100 console lines dropped", "out again", "error again"}) {
                if (seen.find(part) == std::string::npos) {
                    return fail(std::string("not on the console: ") + part + "\n" + seen);
                }
            }
            // Output and error lines are counted apart: each stream missed 100 and says so itself,
            // where a common count would give one notice of 200. The second search starts one
            // character after the first hit, which the loop above has made sure of.
            if (seen.find("100 console lines dropped", seen.find("100 console lines dropped") + 1) ==
                std::string::npos) {
                return fail("not two notices\n" + seen);
            }
            return 0;
        }));
        EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0) << child.output();
    }
}

}  // namespace
