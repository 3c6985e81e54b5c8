#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "supervisor/source/src/ProcessTable.h"
#include "testing/DaemonProcess.h"

using namespace tarn::vigilux;

namespace {

// Starts a child that burns processor time until killed, with a recognisable command name
// (already set when this returns).
bool spin(testkit::DaemonProcess& child, const char* name, bool ownSession = false) {
    return child.startFunction([name, ownSession] {
        if (ownSession) {
            setsid();
        }
        prctl(PR_SET_NAME, name, 0, 0, 0);
        std::printf("named\n");
        std::fflush(stdout);
        volatile unsigned long counter = 0;
        for (;;) {
            counter = counter + 1;
        }
        return 0;
    }) && child.waitForOutput("named\n");
}

const ProcessEntry* find(const std::vector<ProcessEntry>& entries, pid_t pid) {
    for (const auto& entry : entries) {
        if (entry.pid == pid) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

TEST(ProcessTable, FirstLookupIsZeroAndSharesAreRelativeToTheCallersOwnBaseline) {
    testkit::DaemonProcess spinner;
    ASSERT_TRUE(spin(spinner, "vgspin"));
    pid_t busy = spinner.pid();
    SystemProcessTable mine;
    SystemProcessTable other;
    std::vector<ProcessEntry> entries;
    ASSERT_TRUE(mine.lookup(entries));
    ASSERT_NE(nullptr, find(entries, busy));
    EXPECT_EQ(0.0f, find(entries, busy)->cpuLoad);
    EXPECT_GT(find(entries, getpid())->memBytes, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Another caller's lookup in between does not move my base.
    std::vector<ProcessEntry> otherEntries;
    ASSERT_TRUE(other.lookup(otherEntries));
    ASSERT_TRUE(mine.lookup(entries));
    ASSERT_NE(nullptr, find(entries, busy));
    // Over ~300 ms a spinner has a plausible share; against a base moved by the other caller
    // moments ago it would read 0 or far above one processor.
    EXPECT_GT(find(entries, busy)->cpuLoad, 5.0f);
    EXPECT_LT(find(entries, busy)->cpuLoad, 110.0f);
}

TEST(ProcessTable, NamesMatchAsSubstrings) {
    testkit::DaemonProcess first;
    testkit::DaemonProcess second;
    ASSERT_TRUE(spin(first, "xdovrelx"));
    ASSERT_TRUE(spin(second, "vgkelvane"));
    pid_t a = first.pid();
    pid_t b = second.pid();
    auto entries = findProcessesByName({"dov", "kel"});
    EXPECT_NE(nullptr, find(entries, a));
    EXPECT_NE(nullptr, find(entries, b));
    EXPECT_EQ(nullptr, find(entries, getpid()));
    EXPECT_TRUE(findProcessesByName({}).empty());
}

// The lookup sees the whole table; a PC run without a process namespace of its own
// (TARN_PROCESS_LOOKUP=session) sees only the caller's session.
TEST(ProcessTable, LookupByNameSeesEveryProcessUnlessKeptToTheSession) {
    testkit::DaemonProcess mine;
    testkit::DaemonProcess foreign;
    ASSERT_TRUE(spin(mine, "vgsession"));
    ASSERT_TRUE(spin(foreign, "vgsession", true));
    auto entries = findProcessesByName({"vgsession"});
    EXPECT_NE(nullptr, find(entries, mine.pid()));
    EXPECT_NE(nullptr, find(entries, foreign.pid()));
    setenv("TARN_PROCESS_LOOKUP", "session", 1);
    entries = findProcessesByName({"vgsession"});
    unsetenv("TARN_PROCESS_LOOKUP");
    EXPECT_NE(nullptr, find(entries, mine.pid()));
    EXPECT_EQ(nullptr, find(entries, foreign.pid()));
}

TEST(ProcessTable, LookupOfTheWholeTableIsFast) {
    SystemProcessTable table;
    std::vector<ProcessEntry> entries;
    // Processor time of this thread: a loaded machine delays the lookup but does not make it cost more.
    auto cpuNow = []() {
        struct timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    auto best = std::chrono::nanoseconds::max();
    for (int i = 0; i < 3; ++i) {
        auto start = cpuNow();
        ASSERT_TRUE(table.lookup(entries));
        best = std::min(best, cpuNow() - start);
    }
    EXPECT_LT(best, std::chrono::milliseconds(100)) << entries.size() << " processes";
}
