// Fatal signals, assertions, backtrace requests and the virtual-call handlers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugTest.h"
#include "testing/DaemonProcess.h"

extern "C" void __cxa_pure_virtual();

namespace {

const int kSignals[] = {SIGUSR1, SIGUSR2, SIGSEGV, SIGILL, SIGBUS, SIGABRT};

// Installs the handlers for one test and puts the previous ones back afterwards.
class DebugSignal : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], nullptr, &m_saved[i]);
        }
        OSW_debugKeepStderr(1);
        OSW_registerBacktraceHandlers();
    }
    void TearDown() override {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], &m_saved[i], nullptr);
        }
    }

    struct sigaction m_saved[std::size(kSignals)];
};

void segfaultInThread() {
    OSW_debugEnableConsole(1);
    std::thread([] {
        // an unmapped page that is not null (the sanitizer checks null stores itself)
        volatile uintptr_t nowhere = 0x10;
        *reinterpret_cast<volatile int*>(nowhere) = 1;
    }).join();
}

// The handler names no function (that takes the loader's lock): each frame is its module and the
// offset into it, for addr2line.
TEST_F(DebugSignal, SegfaultWritesReportAndBacktraceThenAborts) {
    EXPECT_EXIT(segfaultInThread(), ::testing::KilledBySignal(SIGABRT),
                "FATAL: caught SIGNAL \\[SIGSEGV\\] in \\[PID:[0-9]+ TID:[0-9]+\\] "
                "@\\[0000000000000010->\\[[0-9A-F]+\\]"
                "(.|\n)*BTRC: \\[tid: [0-9]+\\] #0 "
                "(.|\n)*BTRC: \\[tid: [0-9]+\\] #[0-9]+ \\[[0-9A-F]+\\] /[^ ]*/debug_test : \\+0x[0-9a-f]+\n"
                "(.|\n)*------------------------------------------------------");
}

void failAssertion() {
    OSW_debugEnableConsole(1);
    int answer = 41;
    OSW_ASSERT(answer == 42);
}

TEST_F(DebugSignal, AssertionLogsConditionAndExitsWithOne) {
    EXPECT_EXIT(failAssertion(), ::testing::ExitedWithCode(1),
                "-{64}\n.*ASSERT: OSW_debugSignalTest.cpp:[0-9]+: \\[answer == 42\\]\n.*-{64}\n"
                "(.|\n)*BTRC: (.|\n)*-{64}");
}

void callPureVirtual() {
    OSW_debugEnableConsole(1);
    __cxa_pure_virtual();
}

TEST_F(DebugSignal, PureVirtualCallIsReported) {
    EXPECT_EXIT(callPureVirtual(), ::testing::KilledBySignal(SIGABRT),
                "ERROR: OSW_debugCxa.cpp:[0-9]+: pure virtual method called from:(.|\n)*BTRC: ");
}

// The request's lines reach the log from the layer's thread, after the handler returned.
TEST_F(DebugSignal, BacktraceRequestLetsTheThreadCarryOn) {
    oswtest::LogCapture log;
    raise(SIGUSR2);
    EXPECT_TRUE(log.waitFor(std::string(54, '-'), OSW_DEBUG_KIND_ERROR));
    EXPECT_TRUE(log.contains("FATAL: caught SIGNAL [SIGUSR2]", OSW_DEBUG_KIND_ERROR));
    EXPECT_TRUE(log.contains("BTRC: [tid: " + std::to_string(syscall(SYS_gettid)) + "] #0 "));
    EXPECT_TRUE(log.contains("OSW_backtraceSignalHandler"));
}

}  // namespace

// Has external linkage: the program's exported symbols (-rdynamic) name it in backtraces. Its frame
// is on the stack in every build: neither inlined nor cloned, and the call is not its last act (an
// optimised build would jump to a tail call and leave no frame).
namespace oswnames {
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noipa))
#endif
void traceFromHere(bool request) {
    if (request) {
        raise(SIGUSR2);
    } else {
        OSW_logBacktrace();
    }
    __asm__ volatile("" ::: "memory");
}
}  // namespace oswnames

namespace {

// A frame's function is named and demangled, also in a request's backtrace (by the layer's thread,
// outside the handler).
TEST_F(DebugSignal, FramesNameTheirFunctionDemangled) {
    for (bool request : {false, true}) {
        oswtest::LogCapture log;
        oswnames::traceFromHere(request);
        EXPECT_TRUE(log.waitFor("/debug_test : oswnames::traceFromHere(bool)+0x", OSW_DEBUG_KIND_ERROR))
            << request;
        if (HasFailure()) {
            log.print();
        }
    }
}

// The layer's thread stays in the parent: a child's request goes to its own standard error, not into
// the parent's log.
TEST_F(DebugSignal, ForkedChildWritesItsRequestToStandardError) {
    oswtest::LogCapture log;
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.startFunction([] {
        raise(SIGUSR2);
        OSW_debugEnableConsole(1);
        OSW_debugOut(0, "%s() child logs on", "main");
        return 0;
    }));
    ASSERT_EQ(child.waitExit(), 0) << child.output();
    const std::string pid = std::to_string(child.pid());
    EXPECT_NE(child.standardError().find("FATAL: caught SIGNAL [SIGUSR2] in [PID:" + pid), std::string::npos)
        << child.output();
    EXPECT_NE(child.standardError().find("BTRC: [tid: " + pid + "] #0 "), std::string::npos)
        << child.output();
    EXPECT_NE(child.standardOutput().find("main() child logs on"), std::string::npos) << child.output();
    // the parent's own request comes after anything the child might have put into the pipe
    raise(SIGUSR2);
    EXPECT_TRUE(log.waitFor("FATAL: caught SIGNAL [SIGUSR2] in [PID:" + std::to_string(getpid())));
    EXPECT_TRUE(log.waitFor(std::string(54, '-')));
    EXPECT_FALSE(log.contains("[PID:" + pid + " "));
}

// A sink that keeps the log's lock while it handles the line "stuck here", until released.
class StuckSink {
public:
    static void onLine(OSW_debugKind kind, const char* text, void* user) {
        (void)kind;
        if (std::strcmp(text, "stuck here") != 0) {
            return;
        }
        auto* self = static_cast<StuckSink*>(user);
        std::unique_lock<std::mutex> lock(self->m_mutex);
        self->m_holding = true;
        self->m_changed.notify_all();
        self->m_changed.wait(lock, [self] { return self->m_released; });
    }
    bool waitHolding() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
};

// fork does not wait for a thread that is stuck inside the log; the child logs all the same.
TEST_F(DebugSignal, ForkDoesNotWaitForAThreadStuckInTheLog) {
    StuckSink sink;
    OSW_debugSetTestSink(&StuckSink::onLine, &sink);
    std::thread stuck([] { OSW_debugOut(0, "stuck here"); });
    ASSERT_TRUE(sink.waitHolding());
    testkit::DaemonProcess child;
    auto forked = std::async(std::launch::async, [&child] {
        return child.startFunction([] {
            OSW_debugEnableConsole(1);
            OSW_debugOut(0, "%s() child logs on", "main");
            return 0;
        });
    });
    const bool returned = forked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    sink.release();
    stuck.join();
    OSW_debugSetTestSink(nullptr, nullptr);
    EXPECT_TRUE(returned);
    ASSERT_TRUE(forked.get());
    ASSERT_EQ(child.waitExit(), 0) << child.output();
    EXPECT_NE(child.standardOutput().find("main() child logs on"), std::string::npos) << child.output();
}

int countTasks() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

TEST_F(DebugSignal, AllThreadsBacktrace) {
    oswtest::LogCapture log;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::vector<int> tids(3, 0);
    std::vector<std::thread> threads;
    for (auto& tid : tids) {
        threads.emplace_back([&, slot = &tid] {
            std::unique_lock<std::mutex> lock(mutex);
            *slot = static_cast<int>(syscall(SYS_gettid));
            cv.notify_all();
            cv.wait(lock, [&] { return done; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return tids[0] && tids[1] && tids[2]; });
    }
    int tasks = countTasks();
    raise(SIGUSR1);

    auto wrote = [&](int tid) { return log.contains("BTRC: [tid: " + std::to_string(tid) + "] #0"); };
    // every thread of the process (also those of libraries) closes its backtrace with a separator
    auto finished = [&] {
        int closed = 0;
        for (const auto& text : log.texts()) {
            closed += text == std::string(54, '-');
        }
        return closed >= tasks;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(log.contains("pid [" + std::to_string(getpid()) + "] found " + std::to_string(tasks) +
                             " threads, starting backtrace"));
    EXPECT_TRUE(wrote(static_cast<int>(syscall(SYS_gettid))));
    for (int tid : tids) {
        EXPECT_TRUE(wrote(tid)) << tid;
    }
}

}  // namespace
