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
#include <thread>
#include <utility>
#include <vector>

#include "testing/DaemonProcess.h"
#include "testing/TestRoot.h"

namespace {

using namespace std::chrono_literals;

const char kChild[] = "common/debug/debug_threads_child";
const char kModule[] = "common/debug/debug_dlopen_module.so";
// Requests that a run sends: on a busy machine the log layer's thread waits for the log's lock, and
// the requests with it, so a run takes a while. ThreadSanitizer (which registers no DLT and runs a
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

// The end of a long output (thousands of backtraces).
std::string tail(const std::string& text) {
    const size_t keep = 16 * 1024;
    return text.size() <= keep ? text : "..." + text.substr(text.size() - keep);
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Requests against a program started as a daemon (DLT, console, standard error into the log) whose
// threads are in malloc and in logging: each is answered, its lines reach the log, and the handlers
// allocate nothing. A hang is reported by the program (or ended here) and fails. A backtrace that
// the log layer's thread could not log in time (the log's lock held long by a thread that waits for
// malloc, on a busy machine) is on the console whole instead, and one that libdlt refused besides.
TEST(DebugThreadsBacktrace, ThousandsOfRequestsAreAnsweredAndLoggedWithoutAllocating) {
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.start(testkit::binary(kChild), {"requests", kRequests}));
    // the program reports a request unanswered for 20 s itself; this bound is for a hang elsewhere
    EXPECT_EQ(child.waitExit(100s), 0) << tail(child.output());
    const std::string err = child.standardError();
    // the program's summary, its last line
    const size_t begin = err.rfind("requests ");
    const std::string summary =
        begin == std::string::npos ? "" : err.substr(begin, err.find('\n', begin) - begin);
    std::printf("%s\n", summary.c_str());
    EXPECT_NE(summary.find(", allocations in handlers 0, frees 0,"), std::string::npos) << summary;
    // Without a daemon, libdlt refuses lines once its buffer is full: those backtraces are on fd 2 too.
    // The end of one that fd 2 did not take in time (its reader here slow on a busy machine) is cut.
    std::smatch toStderr;
    ASSERT_TRUE(std::regex_search(summary, toStderr,
                                  std::regex(", to fd 2 ([0-9]+), refused ([0-9]+), cut ([0-9]+),")))
        << summary;
    const size_t whole = std::stoul(toStderr[1].str()) + std::stoul(toStderr[2].str());
    const size_t cut = std::stoul(toStderr[3].str());
    const size_t begun =
        countOf(err, "\t FATAL: caught SIGNAL [SIGUSR2] ") + countOf(err, " threads, starting backtrace\n");
    EXPECT_LE(begun, whole) << summary;
    EXPECT_GE(begun, whole - cut) << summary;
    EXPECT_EQ(countOf(err, "\t " + std::string(54, '-') + "\n"), whole - cut) << summary;
}

// Neither the handlers nor the layer's thread ask the loader: its lock may be held by a thread that
// waits for the log, held by the very thread a request interrupted.
TEST(DebugThreadsBacktrace, RequestsAreAnsweredWhileAnotherThreadLoadsAModuleThatLogs) {
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.start(testkit::binary(kChild), {"dlopen-requests", "200", testkit::binary(kModule)}));
    // the program reports a request unanswered for 20 s itself
    EXPECT_EQ(child.waitExit(60s), 0) << child.output();
    std::printf("%s", child.standardError().c_str());
}

// The lines of requests made just before the process ends reach the log: before exit() is done, and
// before a fatal signal's abort (whose own lines are on file descriptor 2 and in the log too).
TEST(DebugThreadsBacktrace, RequestLinesReachTheLogBeforeTheProcessEnds) {
    struct Case {
        const char* mode;
        int status;
    };
    const std::string separator = "LOG " + std::string(54, '-') + "\n";
    for (const Case& c : {Case{"request-exit", 0}, Case{"request-segv", 128 + SIGABRT}}) {
        SCOPED_TRACE(c.mode);
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.start(testkit::binary(kChild), {c.mode}));
        ASSERT_EQ(child.waitExit(20s), c.status) << child.output();
        const std::string pid = std::to_string(child.pid());
        const std::string out = child.standardOutput();
        // the five requests, each whole
        EXPECT_EQ(countOf(out, "LOG FATAL: caught SIGNAL [SIGUSR2] in [PID:" + pid + " TID:" + pid + "]"), 5u)
            << child.output();
        EXPECT_EQ(countOf(out, "LOG BTRC: [tid: " + pid + "] #0 "), c.status == 0 ? 5u : 6u)
            << child.output();
        EXPECT_EQ(countOf(out, separator), c.status == 0 ? 5u : 6u) << child.output();
        if (c.status == 0) {
            continue;
        }
        const std::string fatal = "FATAL: caught SIGNAL [SIGSEGV] in [PID:" + pid + " TID:" + pid + "]";
        const std::string err = child.standardError();
        const size_t onStderr = err.find(fatal);
        ASSERT_NE(onStderr, std::string::npos) << child.output();
        EXPECT_NE(err.find("BTRC: [tid: " + pid + "] #0 ", onStderr), std::string::npos) << child.output();
        EXPECT_NE(out.find("LOG " + fatal), std::string::npos) << child.output();
    }
}

// With the log's lock held by a thread that never lets it go, backtraces go to file descriptor 2,
// without a wait once the lock has been held for a while: a moment after a thread-backtrace request
// (the supervisor's SIGKILL at the end of a stop) every thread's lines are there.
TEST(DebugThreadsBacktrace, WithTheLogStuckEveryThreadsLinesReachStandardErrorAtOnce) {
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.start(testkit::binary(kChild), {"stuck-lock"}));
    ASSERT_TRUE(child.waitForOutput("ready, main thread [")) << child.output();
    const std::vector<std::string> threads = namedThreads(child.output());
    ASSERT_EQ(threads.size(), 4u) << child.output();
    // a first request finds the lock taken, and its lines come on fd 2 after a short wait
    ASSERT_TRUE(child.signal(SIGUSR2));
    ASSERT_TRUE(child.waitForOutput(std::string(54, '-'))) << child.output();
    ASSERT_TRUE(child.signal(SIGUSR1));
    // the supervisor's SIGKILL a moment later, not a wait for an event: far less than the log layer's
    // thread would wait for the lock for one thread's lines, room for the threads to be scheduled on
    // a busy machine
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(child.signal(SIGKILL));
    EXPECT_EQ(child.waitExit(), 128 + SIGKILL);
    const std::string err = child.standardError();
    EXPECT_NE(err.find("pid [" + std::to_string(child.pid()) + "] found "), std::string::npos) << err;
    for (const auto& tid : threads) {
        EXPECT_NE(err.find("BTRC: [tid: " + tid + "] #0 "), std::string::npos) << tid << "\n" << err;
    }
}

// With the log's lock stuck and a thread inside the loader waiting for it (a module whose constructor
// logs), the layer's thread still names every request's frames, without the loader, and writes them
// to file descriptor 2.
TEST(DebugThreadsBacktrace, WithTheLogStuckAndTheLoaderWaitingForItRequestsReachStandardErrorNamed) {
    const size_t requests = 50;
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.start(testkit::binary(kChild),
                            {"stuck-loader", std::to_string(requests), testkit::binary(kModule)}));
    EXPECT_EQ(child.waitExit(60s), 0) << child.output();
    const std::string err = child.standardError();
    const std::string pid = std::to_string(child.pid());
    EXPECT_EQ(countOf(err, "\t FATAL: caught SIGNAL [SIGUSR2] in [PID:" + pid + " TID:" + pid + "]"),
              requests)
        << err;
    EXPECT_EQ(countOf(err, "\t BTRC: [tid: " + pid + "] #0 "), requests) << err;
    EXPECT_EQ(countOf(err, "/debug_threads_child : OSW_backtraceSignalHandler+0x"), requests) << err;
    EXPECT_EQ(countOf(err, "\t " + std::string(54, '-') + "\n"), requests) << err;
}

// exit() goes on while a thread keeps the log's lock, and the exit handlers after the layer's run:
// the layer's own exit handler, and OSW_debugDeinit before exit.
TEST(DebugThreadsBacktrace, ExitEndsWhileAThreadKeepsTheLogsLock) {
    for (const char* mode : {"exit-stuck", "deinit-stuck"}) {
        SCOPED_TRACE(mode);
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.start(testkit::binary(kChild), {mode}));
        ASSERT_TRUE(child.waitForOutput("exiting\n")) << child.output();
        EXPECT_EQ(child.waitExit(10s), 0) << child.output();
        EXPECT_NE(child.standardOutput().find("last exit handler ran\n"), std::string::npos)
            << child.output();
    }
}

// While a thread keeps the log's lock, the lines of the program's own code (on its way, in an exit
// handler and a static destructor that run before the layer's own, in a panic with its backtrace) each
// wait no longer than the layer's bound, go whole to file descriptor 2 and count as not logged; the
// process ends as it would have.
TEST(DebugLogLock, LinesWhileAThreadKeepsTheLockReachStandardErrorCounted) {
    struct Case {
        const char* mode;
        int status;
        std::vector<std::pair<std::string, size_t>> lines;  // each line's text, how often
        bool backtrace;                                     // a panic's, whose frames count too
    };
    const Case cases[] = {
        {"log-stuck", 0, {{"line one", 1}, {"line two", 1}, {"line three", 1}}, false},
        {"exit-log-stuck",
         0,
         {{"main line", 1}, {"static destructor line", 1}, {"exit handler line", 1}},
         false},
        {"panic-stuck",
         1,
         {{"panic while stuck", 1}, {std::string(64, '-'), 3}, {std::string(54, '-'), 1}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.start(testkit::binary(kChild), {c.mode}));
        EXPECT_EQ(child.waitExit(10s), c.status) << child.output();
        const std::string err = child.standardError();
        size_t expected = 0;
        for (const auto& line : c.lines) {
            EXPECT_EQ(countOf(err, "\t " + line.first + "\n"), line.second) << line.first << "\n" << err;
            expected += line.second;
        }
        const size_t frames = countOf(err, "\t BTRC: [tid: " + std::to_string(child.pid()) + "] #");
        EXPECT_EQ(frames > 0, c.backtrace) << err;
        expected += frames;
        EXPECT_NE(child.standardOutput().find("not logged " + std::to_string(expected) + "\n"),
                  std::string::npos)
            << child.output();
    }
}

// A thread that overflows its stack (the main thread, or one started as the daemons start theirs)
// ends with the fatal signal's report: on file descriptor 2 at once, then named in the log.
TEST(DebugFatalSignal, StackOverflowIsReported) {
    for (const char* mode : {"overflow-main", "overflow-thread"}) {
        SCOPED_TRACE(mode);
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.start(testkit::binary(kChild), {mode}));
        EXPECT_EQ(child.waitExit(20s), 128 + SIGABRT) << child.output();
        const std::string err = child.standardError();
        std::smatch report;
        const std::regex fatal("FATAL: caught SIGNAL \\[SIGSEGV\\] in \\[PID:" + std::to_string(child.pid()) +
                               " TID:([0-9]+)\\]");
        ASSERT_TRUE(std::regex_search(err, report, fatal)) << child.output();
        const std::string tid = report[1].str();
        const std::string after = report.suffix();
        EXPECT_NE(after.find("BTRC: [tid: " + tid + "] #0 "), std::string::npos) << err;
        EXPECT_NE(after.find(std::string(54, '-')), std::string::npos) << err;
        EXPECT_EQ(err.find("allocation inside a signal handler"), std::string::npos) << err;
        EXPECT_NE(child.standardOutput().find("LOG " + report[0].str()), std::string::npos) << child.output();
        EXPECT_NE(
            child.standardOutput().find("/debug_threads_child : (anonymous namespace)::recurse(int)+0x"),
            std::string::npos)
            << child.output();
    }
}

// A fatal signal while the log layer cannot be used ends the process with its report on standard
// error (file descriptor 2; the stream goes into the log): while another thread holds the log's lock,
// inside malloc, and holding the log's lock while another thread inside the loader waits for it (the
// handler does not ask the loader for names).
TEST(DebugFatalSignal, EndsTheProcessWithItsBacktraceOnStandardError) {
    for (const char* mode : {"segv-holding-lock", "segv-in-malloc", "segv-while-loading"}) {
        SCOPED_TRACE(mode);
        testkit::DaemonProcess child;
        ASSERT_TRUE(child.start(testkit::binary(kChild), {mode, testkit::binary(kModule)}));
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
