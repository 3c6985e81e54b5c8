// The syslog variant links on its own and shares the line writer; its lines go to the syslog
// daemon's socket below the test's root (never the host's), without ever waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugTest.h"
#include "testing/SyslogSocket.h"

namespace {

using namespace std::chrono_literals;

// Lines sent until the daemon takes one: a test starts with nothing owed from an earlier one.
std::vector<std::string> sync(testkit::SyslogSocket& daemon) {
    for (int i = 0; i < 100; ++i) {
        OSW_debugOut(0, "sync %d", i);
        std::vector<std::string> messages = daemon.take();
        if (!messages.empty()) {
            return messages;
        }
    }
    return {};
}

std::string text(const std::string& message) {
    const size_t colon = message.find(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}

}  // namespace

TEST(DebugSyslog, SharesTheFormatterAndHasNoLogStorage) {
    char text[32];
    OSW_debugFormat(text, sizeof(text), "%5d|%s", -42, "a\tb");
    EXPECT_STREQ(text, "-   42|a\\tb");
    EXPECT_EQ(OSW_debugTriggerWriteLogFile("nothing to do"), 0);
    OSW_debugOut(-1, "suppressed before reaching syslog");
    OSW_debugDeinit();
}

// Each line is one datagram as the C library's syslog sends it: priority of the user facility,
// local time, the program's tag, the text without its line feed.
TEST(DebugSyslog, LinesReachTheDaemonInTheCLibraryFormat) {
    OSW_debugInit(0, "INIT", "/usr/bin/vigilux");
    testkit::SyslogSocket daemon;
    ASSERT_TRUE(daemon.ok());
    ASSERT_FALSE(sync(daemon).empty());
    OSW_debugOut(1, "state %s", "changed");
    OSW_debugError("failed");
    const std::vector<std::string> messages = daemon.take();
    ASSERT_EQ(messages.size(), 2u);
    const std::regex stamp(
        "<15>[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] vigilux: state changed");
    EXPECT_TRUE(std::regex_match(messages[0], stamp)) << messages[0];
    EXPECT_EQ(messages[1].substr(0, 4), "<11>");
    EXPECT_EQ(text(messages[1]), "failed");
    OSW_debugDeinit();
}

// A daemon that stops reading never holds a line: what it does not take is dropped and counted, and
// the first line it takes again tells how many it missed. Each line is either received or counted.
TEST(DebugSyslog, DaemonThatStopsReadingCostsLinesNotTime) {
    testkit::SyslogSocket daemon;
    ASSERT_TRUE(daemon.ok());
    ASSERT_FALSE(sync(daemon).empty());
    const int lines = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        OSW_debugOut(0, "line %d", i);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const std::vector<std::string> queued = daemon.take();
    ASSERT_LT(queued.size(), static_cast<size_t>(lines)) << "the queue never filled";
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(text(queued[i]), "line " + std::to_string(i));
    }
    OSW_debugOut(0, "after");
    const std::vector<std::string> resumed = daemon.take();
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_EQ(text(resumed[0]), std::to_string(lines - queued.size()) + " syslog lines dropped");
    EXPECT_EQ(text(resumed[1]), "after");
    OSW_debugOut(0, "once more");
    const std::vector<std::string> again = daemon.take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(text(again[0]), "once more");
}

// A daemon that goes away and comes back (its socket made anew): the lines meanwhile are counted,
// and the new socket has the next line.
TEST(DebugSyslog, DaemonThatComesBackHasTheNextLine) {
    {
        testkit::SyslogSocket first;
        ASSERT_FALSE(sync(first).empty());
    }
    OSW_debugOut(0, "nobody listens");
    OSW_debugError("nobody listens either");
    testkit::SyslogSocket second;
    OSW_debugOut(0, "back");
    const std::vector<std::string> messages = second.take();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(text(messages[0]), "2 syslog lines dropped");
    EXPECT_EQ(text(messages[1]), "back");
}
