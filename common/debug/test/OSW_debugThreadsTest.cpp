// The all-threads backtrace request in a process of its own, whose threads allocate while it comes.
// Under ThreadSanitizer an allocation inside the handlers is reported ("signal-unsafe call inside
// of a signal"), and the report ends the program with the sanitizer's exit code.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "testing/DaemonProcess.h"
#include "testing/TestRoot.h"

namespace {

using namespace std::chrono_literals;

const char kChild[] = "common/debug/debug_threads_child";
// Requests that a run sends: on a busy machine the handlers wait in turn for the loader's lock
// (naming the frames), so a run takes a while. ThreadSanitizer (which registers no DLT and runs a
// handler when its thread leaves the run time) checks the forwarding for races with fewer.
#if defined(__SANITIZE_THREAD__)
const char kRequests[] = "500";
#else
const char kRequests[] = "2000";
#endif

int countTasks(pid_t pid) {
    int count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

// The thread ids the program names ("thread [id]", "main thread [id]").
std::vector<std::string> namedThreads(const std::string& output) {
    std::vector<std::string> ids;
    const std::regex named("thread \\[([0-9]+)\\]");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), named); it != std::sregex_iterator();
         ++it) {
        ids.push_back((*it)[1]);
    }
    return ids;
}

TEST(DebugThreadsBacktrace, EveryThreadWritesItsBacktraceAndTheHandlersAllocateNothing) {
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.start(testkit::binary(kChild)));
    ASSERT_TRUE(child.waitForOutput("ready, main thread [")) << child.output();
    const std::vector<std::string> threads = namedThreads(child.output());
    ASSERT_EQ(threads.size(), 5u) << child.output();
    // Also the threads of the sanitizer's run time, if any: the handler counts every task.
    const int tasks = countTasks(child.pid());
    ASSERT_GE(tasks, 5) << child.output();

    ASSERT_TRUE(child.signal(SIGUSR1));
    EXPECT_TRUE(child.waitForOutput("pid [" + std::to_string(child.pid()) + "] found " +
                                    std::to_string(tasks) + " threads, starting backtrace"))
        << child.output();
    for (const auto& tid : threads) {
        EXPECT_TRUE(child.waitForOutput("BTRC: [tid: " + tid + "] #0 ")) << tid << child.output();
    }
    EXPECT_EQ(child.stop(SIGTERM), 0) << child.output();
    EXPECT_EQ(child.output().find("Sanitizer"), std::string::npos) << child.output();
}

// Requests against a program started as a daemon (DLT, console, standard error into the log) whose
// threads are in malloc and in logging: each is answered, its lines reach the log, and the handlers
// allocate nothing. A hang is reported by the program (or ended here) and fails.
TEST(DebugThreadsBacktrace, ThousandsOfRequestsAreAnsweredAndLoggedWithoutAllocating) {
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.start(testkit::binary(kChild), {"requests", kRequests}));
    // the program reports a request unanswered for 10 s itself; this bound is for a hang elsewhere
    EXPECT_EQ(child.waitExit(100s), 0) << child.output();
    const std::string err = child.standardError();
    EXPECT_NE(err.find(", allocations in handlers 0, frees 0,"), std::string::npos) << err;
    // no line went past the log to the console
    EXPECT_EQ(err.find("BTRC: "), std::string::npos) << err;
    std::printf("%s", err.c_str());
}

// A fatal signal while the log layer cannot be used ends the process with its report on standard
// error (file descriptor 2; the stream goes into the log).
TEST(DebugFatalSignal, EndsTheProcessWithItsBacktraceOnStandardError) {
    for (const char* mode : {"segv-holding-lock", "segv-in-malloc"}) {
        SCOPED_TRACE(mode);
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.start(testkit::binary(kChild), {mode}));
        EXPECT_EQ(child.waitExit(10s), 128 + SIGABRT) << child.output();
        const std::string err = child.standardError();
        std::smatch report;
        const std::regex fatal("FATAL: caught SIGNAL \\[SIGSEGV\\] in \\[PID:" + std::to_string(child.pid()) +
                               " TID:([0-9]+)\\]");
        bool reported = std::regex_search(err, report, fatal);
        EXPECT_TRUE(reported) << err;
        if (!reported) {
            continue;
        }
        const std::string after = report.suffix();
        EXPECT_NE(after.find("BTRC: [tid: " + report[1].str() + "] #0 "), std::string::npos) << err;
        EXPECT_NE(after.find(std::string(54, '-')), std::string::npos) << err;
        EXPECT_EQ(err.find("allocation inside a signal handler"), std::string::npos) << err;
    }
}

}  // namespace
