// Test program of the backtrace handlers. Modes:
//   (none)             handlers only, console on, threads that allocate all the time (a request may
//                      find one inside malloc), each thread named; ends on SIGTERM.
//   requests N [M L] [nodlt]
//                      started as a daemon starts (handlers, then the log layer registered with DLT,
//                      console on, standard error into the log), M threads in malloc and L threads
//                      logging (default 4 and 4); sends N backtrace requests to its own threads, one
//                      in a hundred a thread-backtrace request (SIGUSR1), and counts the lines that
//                      reach the log (a backtrace goes whole to file descriptor 2 instead when the
//                      log's lock stays taken too long, "to fd 2 N", and besides the log when libdlt
//                      refuses it, "refused N"; "cut N" of them when fd 2 was not read in time) and
//                      the allocations inside the handlers. Prints "requests
//                      ..." on file descriptor 2; status 0 when every backtrace arrived and nothing was
//                      allocated, 1 when not, 3 when a request was not answered within 20 s, 4 when
//                      libdlt did not register.
//   segv-holding-lock  started as a daemon; SIGSEGV while another thread holds the log layer's lock.
//   segv-in-malloc     started as a daemon; SIGSEGV inside malloc.
//   segv-while-loading MODULE
//                      started as a daemon; SIGSEGV while holding the log layer's lock, with another
//                      thread inside the loader (in MODULE's constructor, which waits for that lock).
//   request-exit       handlers and console (libdlt's exit handler would give the lines time), every
//                      log line also as "LOG <text>" on standard output; five backtrace requests to
//                      itself, then exit(0) at once.
//   request-segv       the same, started as a daemon, then SIGSEGV at once.
//   dlopen-requests N MODULE
//                      started as a daemon; one thread logs, another loads and unloads MODULE (whose
//                      constructor logs) all the time, and N backtrace requests go to the logging
//                      thread, about one a millisecond. Status as for "requests".
//   stuck-lock         started as a daemon; a thread holds the log layer's lock for ever, two more
//                      sleep; names its threads on standard output ("thread [id]", "main thread
//                      [id]") and waits to be killed.
//   stuck-loader N MODULE
//                      started as a daemon; a thread holds the log layer's lock for ever and another
//                      is inside the loader, in MODULE's constructor, which waits for that lock; N
//                      backtrace requests to itself. Status 0 when every one reached file descriptor 2
//                      within 20 s ("requests N, to fd 2 M" there), 1 when not.
//   exit-stuck, deinit-stuck
//                      started as a daemon; a thread holds the log layer's lock for ever; exit(0) (after
//                      OSW_debugDeinit), whose last exit handler writes "last exit handler ran" on
//                      standard output.
//   log-stuck, exit-log-stuck, panic-stuck
//                      started as a daemon; a thread holds the log layer's lock for ever; the main thread
//                      logs three lines, then exits; or exits with an exit handler and a static
//                      destructor that log (both run before the layer's exit handler) and a third line
//                      after them; or panics. The last exit handler writes "not logged N" (lines that
//                      went to file descriptor 2 instead of the log) on standard output.
//   refused-before-init, refused-after-exit, refused-by-daemon N
//                      five backtrace requests whose lines the log's destination does not take: before
//                      OSW_debugInit (handlers only); in an exit handler that runs after the layer's;
//                      started as a daemon, after N lines of 400 characters that a stopped dlt-daemon
//                      does not read (libdlt's buffer is full). Status 0 once the requests are handled.
//   overflow-main, overflow-thread
//                      started as a daemon, every log line also as "LOG <text>" on standard output, two
//                      threads in malloc; the main thread, or a thread started as the daemons start
//                      theirs, recurses until its stack overflows.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugSink.h"
#include "debug/OSW_debugTest.h"
#include "debug/test/OSW_debugAllocCount.h"
#include "util/tarn_path.h"

namespace {

using Clock = std::chrono::steady_clock;
// Longest wait for something that must happen (also on a busy machine).
constexpr std::chrono::seconds kPatience(20);

int threadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

void sleepFor(std::chrono::microseconds time) {
    timespec t{static_cast<time_t>(time.count() / 1000000), static_cast<long>(time.count() % 1000000 * 1000)};
    while (nanosleep(&t, &t) != 0) {
    }
}

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        sleepFor(std::chrono::microseconds(100));
    }
    return true;
}

// Handlers, then the log layer with DLT and the console, standard error into the log (without DLT:
// only the console).
void startAsDaemon(bool dlt) {
    OSW_registerBacktraceHandlers();
    if (dlt) {
        unsetenv("TARN_DEBUG_KEEP_STDERR");
        OSW_debugInit(1, "TST", "debug_threads_child");
#if !defined(__SANITIZE_THREAD__)  // which does not register with DLT
        // libdlt made its FIFO below the directory the layer gave it: DLT is in the lines' way
        char dir[256];
        const char* given = std::getenv("DLT_PIPE_DIR");
        if (given == nullptr && tarn_path(dir, sizeof(dir), "/tmp") <= 0) {
            dir[0] = '\0';
        }
        std::string fifo =
            std::string(given != nullptr ? given : dir) + "/dltpipes/dlt" + std::to_string(getpid());
        if (access(fifo.c_str(), F_OK) != 0) {
            dprintf(STDERR_FILENO, "not registered with DLT (no %s)\n", fifo.c_str());
            _exit(4);
        }
#endif
    } else {
        OSW_debugEnableConsole(1);
    }
    allocCountInstall();
    for (int signal : {SIGUSR1, SIGUSR2, SIGSEGV}) {
        allocCountWrapHandler(signal);
    }
}

void allocateLoop(const std::atomic<bool>& stop) {
    while (!stop) {
        void* volatile block = std::malloc(4000);
        std::free(block);
    }
}

void logLoop(const std::atomic<bool>& stop) {
    for (unsigned n = 0; !stop; ++n) {
        OSW_debugOut(0, "logLoop() line %u of [%d]", n, threadId());
    }
}

// Mode "(none)": the parent sends SIGUSR1 and then SIGTERM.
int waitForTerm() {
    OSW_registerBacktraceHandlers();
    OSW_debugEnableConsole(1);
    // Only the main thread takes SIGTERM, by waiting for it; the threads inherit the mask.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            OSW_debugOut(0, "thread [%d]", threadId());
            ++started;
            allocateLoop(stop);
        });
    }
    while (started < kThreads) {
        std::this_thread::yield();
    }
    OSW_debugOut(0, "ready, main thread [%d]", threadId());

    int signal = 0;
    sigwait(&term, &signal);
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    return 0;
}

// The backtrace lines that reach the log, counted by the test sink (one line at a time: the sink
// is called under the layer's lock). Each thread's frames must come numbered from #0 without a gap.
class LineCount {
public:
    static void onLine(OSW_debugKind kind, const char* text, void* user) {
        if (kind == OSW_DEBUG_KIND_ERROR) {
            static_cast<LineCount*>(user)->count(text);
        }
    }

    std::atomic<long> requests{0};  // "FATAL: caught SIGNAL [SIGUSR2]"
    std::atomic<long> found{0};     // "pid [..] found .. threads, starting backtrace"
    std::atomic<long> frames{0};
    std::atomic<long> backtraces{0};  // frames #0
    std::atomic<long> separators{0};
    std::atomic<long> gaps{0};

private:
    static bool isSeparator(const char* text) {
        size_t dashes = std::strspn(text, "-");
        return dashes == 54 && text[dashes] == '\0';
    }
    void count(const char* text) {
        if (std::strncmp(text, "FATAL: caught SIGNAL [SIGUSR2] ", 31) == 0) {
            ++requests;
        } else if (std::strncmp(text, "pid [", 5) == 0 && std::strstr(text, " threads, starting backtrace")) {
            ++found;
        } else if (isSeparator(text)) {
            ++separators;
        } else if (std::strncmp(text, "BTRC: [tid: ", 12) == 0) {
            char* end = nullptr;
            long tid = std::strtol(text + 12, &end, 10);
            const char* hash = std::strstr(text, "] #");
            long index = hash != nullptr ? std::strtol(hash + 3, nullptr, 10) : -1;
            ++frames;
            long& last = lastFrame(tid);
            if (index == 0) {
                ++backtraces;
            } else if (index != last + 1) {
                ++gaps;
            }
            last = index;
        }
    }
    long& lastFrame(long tid) {
        for (int i = 0; i < m_used; ++i) {
            if (m_tids[i] == tid) {
                return m_last[i];
            }
        }
        if (m_used == kTids) {
            static long overflow;
            ++gaps;
            return overflow;
        }
        m_tids[m_used] = tid;
        m_last[m_used] = -1;
        return m_last[m_used++];
    }

    static constexpr int kTids = 64;
    long m_tids[kTids] = {};
    long m_last[kTids] = {};
    int m_used = 0;
};

int sendRequests(int count, int mallocThreads, int logThreads, bool dlt) {
    LineCount lines;
    startAsDaemon(dlt);
    OSW_debugSetTestSink(&LineCount::onLine, &lines);
    // The console copies of the busy threads' lines are written, but not read by anyone.
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;

    std::atomic<bool> stop{false};
    std::vector<pthread_t> targets;
    std::vector<std::thread> threads;
    const int workers = mallocThreads + logThreads;
    const int mainSlot = workers;
    std::atomic<int> started{0};
    for (int i = 0; i < workers; ++i) {
        threads.emplace_back([&, i] {
            allocCountSetSlot(i);
            ++started;
            if (i < mallocThreads) {
                allocateLoop(stop);
            } else {
                logLoop(stop);
            }
        });
        targets.push_back(threads.back().native_handle());
    }
    allocCountSetSlot(mainSlot);
    while (started < workers) {
        std::this_thread::yield();
    }

    // A request goes out when its thread has answered the one before (a signal sent twice before it
    // is taken would count once) and the log layer's thread is at most kBacklog backtraces behind:
    // on a busy machine the requests come slower, never faster than that thread can write them.
    constexpr long kBacklog = 16;
    std::vector<long> expected(static_cast<size_t>(workers) + 1, 0);
    auto ready = [&](int target, bool all) {
        for (int slot = 0; slot <= workers; ++slot) {
            if ((all || slot == target) &&
                allocCountHandledBySlot(slot) < expected[static_cast<size_t>(slot)]) {
                return false;
            }
        }
        long handled = allocCountHandled(SIGUSR2) + allocCountHandled(SIGUSR1);
        return handled - lines.separators - OSW_debugForwardedToStderr() <= kBacklog;
    };
    auto begin = Clock::now();
    int threadRequests = 0;
    // Nothing moves for that long: a thread is stuck in a handler.
    auto awaitAnswers = [&](int target, bool all, int request) {
        if (!waitUntil([&] { return ready(target, all); }, kPatience)) {
            dprintf(STDERR_FILENO,
                    "no answer to request %d of %d within %d s (allocations in handlers %ld, frees %ld)\n",
                    request, count, static_cast<int>(kPatience.count()), allocCountAllocations(),
                    allocCountFrees());
            _exit(3);
        }
    };
    for (int request = 0; request < count; ++request) {
        int target = request % workers;
        // one in a hundred also reaches every other thread of the program, from the target's handler
        bool allThreads = request % 100 == 99;
        awaitAnswers(target, allThreads, request);
        if (allThreads) {
            ++threadRequests;
            for (long& e : expected) {
                ++e;
            }
        } else {
            ++expected[static_cast<size_t>(target)];
        }
        pthread_kill(targets[static_cast<size_t>(target)], allThreads ? SIGUSR1 : SIGUSR2);
    }
    awaitAnswers(0, true, count);
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Also the other threads (the log layer's, libdlt's) answer the thread-backtrace requests.
    auto arrived = [&] {
        long handled = allocCountHandled(SIGUSR2) + allocCountHandled(SIGUSR1);
        return lines.separators + OSW_debugForwardedToStderr() == handled &&
               lines.requests + lines.found == lines.separators && lines.backtraces == lines.separators;
    };
    bool complete = waitUntil(arrived, kPatience);
    // the last backtrace may still be on its way to fd 2 as well
    OSW_debugDrainForwarder(static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    OSW_debugSetTestSink(nullptr, nullptr);
    long handled = allocCountHandled(SIGUSR2) + allocCountHandled(SIGUSR1);
    dprintf(STDERR_FILENO,
            "requests %d (%d for all threads), handler runs %ld, backtraces %ld of %ld, lines %ld "
            "(frames %ld, gaps %ld), to fd 2 %ld, refused %ld, cut %ld, allocations in handlers %ld, "
            "frees %ld, %.2f s\n",
            count, threadRequests, handled, lines.backtraces.load(), handled,
            lines.requests + lines.found + lines.frames + lines.separators, lines.frames.load(),
            lines.gaps.load(), OSW_debugForwardedToStderr(), OSW_debugRefusedToStderr(),
            OSW_debugCutOnStderr(), allocCountAllocations(), allocCountFrees(), seconds);
    return complete && lines.gaps == 0 && allocCountAllocations() == 0 && allocCountFrees() == 0 ? 0 : 1;
}

// Holds the layer's lock from the sink of a line and never returns.
struct Holder {
    static void onLine(OSW_debugKind kind, const char* text, void* user) {
        (void)kind;
        if (std::strcmp(text, "holding the lock") == 0) {
            static_cast<Holder*>(user)->holding = true;
            for (;;) {
                sleepFor(std::chrono::seconds(1));
            }
        }
    }
    std::atomic<bool> holding{false};
};

// The thread sleeps in a futex (waits for a lock).
bool inFutexWait(int tid) {
    char line[64] = "";
    FILE* file = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "r");
    if (file != nullptr) {
        (void)!std::fgets(line, sizeof(line), file);
        std::fclose(file);
    }
    return std::strncmp(line, "202 ", 4) == 0;
}

// Has a thread take the log's lock and keep it for ever.
void holdTheLock(Holder& holder) {
    OSW_debugSetTestSink(&Holder::onLine, &holder);
    std::thread([] { OSW_debugOut(0, "holding the lock"); }).detach();
    if (!waitUntil([&] { return holder.holding.load(); }, kPatience)) {
        _exit(2);
    }
}

// Every log line on standard output as well, "LOG " before it.
void printLogLine(OSW_debugKind kind, const char* text, void* user) {
    (void)kind;
    (void)user;
    dprintf(STDOUT_FILENO, "LOG %s\n", text);
}

void segfault() {
    volatile uintptr_t nowhere = 0x10;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

// Requests whose lines are still on their way when the process ends.
int requestThenEnd(const std::string& mode) {
    startAsDaemon(mode == "request-segv");
    OSW_debugSetTestSink(&printLogLine, nullptr);
    for (int i = 0; i < 5; ++i) {
        raise(SIGUSR2);
    }
    if (mode == "request-segv") {
        segfault();
    }
    std::exit(0);
}

// Requests to a thread that logs while another loads a module whose constructor logs: the loader
// holds its lock while the constructor waits for the log's.
int requestsWhileLoading(int count, const char* module) {
    LineCount lines;
    startAsDaemon(true);
    OSW_debugSetTestSink(&LineCount::onLine, &lines);
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;

    std::atomic<bool> stop{false};
    std::atomic<bool> logging{false};
    std::atomic<long> loads{0};
    std::thread logger([&] {
        allocCountSetSlot(0);
        logging = true;
        logLoop(stop);
    });
    std::thread loader([&] {
        while (!stop) {
            void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                dprintf(STDERR_FILENO, "dlopen: %s\n", dlerror());
                _exit(5);
            }
            dlclose(handle);
            ++loads;
        }
    });
    if (!waitUntil([&] { return logging && loads > 0; }, kPatience)) {
        _exit(5);
    }
    auto begin = Clock::now();
    for (int request = 0; request <= count; ++request) {
        if (!waitUntil([&] { return allocCountHandledBySlot(0) >= request; }, kPatience)) {
            dprintf(STDERR_FILENO, "no answer to request %d of %d within %d s (%ld loads)\n", request, count,
                    static_cast<int>(kPatience.count()), loads.load());
            _exit(3);
        }
        if (request < count) {
            pthread_kill(logger.native_handle(), SIGUSR2);
            sleepFor(std::chrono::milliseconds(1));
        }
    }
    stop = true;
    logger.join();
    loader.join();
    bool complete = waitUntil(
        [&] { return lines.requests == count && lines.separators == count && lines.backtraces == count; },
        kPatience);
    OSW_debugSetTestSink(nullptr, nullptr);
    dprintf(STDERR_FILENO, "requests %d, backtraces %ld, gaps %ld, loads %ld, %.2f s\n", count,
            lines.backtraces.load(), lines.gaps.load(), loads.load(),
            std::chrono::duration<double>(Clock::now() - begin).count());
    return complete && lines.gaps == 0 ? 0 : 1;
}

// The log's lock stays taken; the process waits for SIGKILL.
int stuckLock() {
    startAsDaemon(true);
    Holder holder;
    OSW_debugSetTestSink(&Holder::onLine, &holder);
    std::thread([] {
        dprintf(STDOUT_FILENO, "thread [%d]\n", threadId());
        OSW_debugOut(0, "holding the lock");
    }).detach();
    if (!waitUntil([&] { return holder.holding.load(); }, kPatience)) {
        _exit(2);
    }
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        std::thread([&] {
            dprintf(STDOUT_FILENO, "thread [%d]\n", threadId());
            ++started;
            for (;;) {
                sleepFor(std::chrono::seconds(1));
            }
        }).detach();
    }
    if (!waitUntil([&] { return started == 2; }, kPatience)) {
        _exit(2);
    }
    dprintf(STDOUT_FILENO, "ready, main thread [%d]\n", threadId());
    for (;;) {
        sleepFor(std::chrono::seconds(1));
    }
}

// Requests while the log's lock stays taken and a thread inside the loader waits for it (a module
// constructor that logs): their lines come on fd 2, whole and named, without the loader.
int requestsWithTheLoaderStuck(int count, const char* module) {
    startAsDaemon(true);
    Holder holder;
    holdTheLock(holder);
    static std::atomic<int> loader{0};
    std::thread([module] {
        loader = threadId();
        dlopen(module, RTLD_NOW | RTLD_LOCAL);
    }).detach();
    if (!waitUntil([] { return loader != 0 && inFutexWait(loader); }, kPatience)) {
        _exit(2);
    }
    for (int i = 0; i < count; ++i) {
        raise(SIGUSR2);
    }
    bool all = waitUntil([count] { return OSW_debugForwardedToStderr() >= count; }, kPatience);
    dprintf(STDERR_FILENO, "requests %d, to fd 2 %ld\n", count, OSW_debugForwardedToStderr());
    // exit() would wait for the lock too
    _exit(all ? 0 : 1);
}

void lastExitHandler() {
    dprintf(STDOUT_FILENO, "last exit handler ran\n");
}

// exit() while a thread keeps the log's lock.
int exitWhileStuck(bool deinit) {
    std::atexit(lastExitHandler);  // before the layer's own: runs after them
    startAsDaemon(true);
    Holder holder;
    holdTheLock(holder);
    if (deinit) {
        OSW_debugDeinit();
    }
    dprintf(STDOUT_FILENO, "exiting\n");
    std::exit(0);
}

void countNotLogged() {
    dprintf(STDOUT_FILENO, "not logged %ld\n", OSW_debugLinesNotLogged());
}

// Logs as it is destroyed (at exit, before the exit handlers registered before it was made).
struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { OSW_debugOut(0, "static destructor line"); }
};

void logAtExit() {
    OSW_debugError("exit handler line");
}

// Lines of the program's own code while a thread keeps the log's lock.
int logWhileStuck(const std::string& mode) {
    std::atexit(countNotLogged);  // before the layer's own: runs after them
    startAsDaemon(true);
    Holder holder;
    holdTheLock(holder);
    if (mode == "panic-stuck") {
        OSW_debugPanic("panic while stuck");
    }
    if (mode == "exit-log-stuck") {
        std::atexit(logAtExit);
        static LogsWhenDestroyed logsLast;
        (void)logsLast;
        OSW_debugOut(0, "main line");
        std::exit(0);
    }
    OSW_debugOut(0, "line one");
    OSW_debugError("line two");
    OSW_debugOut(0, "line three");
    std::exit(0);
}

void fiveRequests() {
    for (int i = 0; i < 5; ++i) {
        raise(SIGUSR2);
    }
    OSW_debugDrainForwarder(static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    dprintf(STDERR_FILENO, "refused %ld\n", OSW_debugRefusedToStderr());
}

// Requests whose lines the log's destination does not take.
int refusedRequests(const std::string& mode, int lines) {
    if (mode == "refused-before-init") {
        OSW_registerBacktraceHandlers();
        fiveRequests();
        return 0;
    }
    if (mode == "refused-after-exit") {
        std::atexit(fiveRequests);  // runs after the layer's exit handlers
        startAsDaemon(true);
        std::exit(0);
    }
    startAsDaemon(true);
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    const std::string text(400, 'x');
    for (int i = 0; i < lines; ++i) {
        OSW_debugOut(0, "%s", text.c_str());
    }
    fiveRequests();
    return 0;
}

// A stack that overflows: each call takes room, and the recursion does not end.
volatile int g_deeper = 1;
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noipa))
#endif
int recurse(int depth) {
    volatile char room[512];
    room[0] = static_cast<char>(depth);
    return (g_deeper ? recurse(depth + 1) : 0) + room[0];
}

int overflow(bool thread) {
    startAsDaemon(true);
    OSW_debugSetTestSink(&printLogLine, nullptr);
    static std::atomic<bool> never{false};
    for (int i = 0; i < 2; ++i) {
        std::thread([] { allocateLoop(never); }).detach();
    }
    if (thread) {
        std::thread([] {
            OSW_debugThreadBegin();
            recurse(0);
        }).join();
    } else {
        recurse(0);
    }
    return 2;
}

// The sink of the line "fault here": has another thread load the module, whose constructor waits for
// the log's lock (held here) while the loader holds its own, then faults.
struct FaultWhileLoading {
    static void onLine(OSW_debugKind kind, const char* text, void* user) {
        (void)kind;
        if (std::strcmp(text, "fault here") != 0) {
            return;
        }
        const char* module = static_cast<const char*>(user);
        std::atomic<int> loader{0};
        std::thread([&loader, module] {
            loader = threadId();
            dlopen(module, RTLD_NOW | RTLD_LOCAL);
        }).detach();
        // the constructor waits for the log's lock
        if (!waitUntil([&] { return loader != 0 && inFutexWait(loader); }, kPatience)) {
            _exit(2);
        }
        segfault();
    }
};

int crash(const std::string& mode, const char* module) {
    startAsDaemon(true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { allocateLoop(stop); });
    }
    Holder holder;
    if (mode == "segv-holding-lock") {
        holdTheLock(holder);
        segfault();
    } else if (mode == "segv-in-malloc") {
        allocCountFaultInNextAllocation();
        void* volatile block = std::malloc(4000);
        std::free(block);
    } else if (mode == "segv-while-loading" && module != nullptr) {
        OSW_debugSetTestSink(&FaultWhileLoading::onLine, const_cast<char*>(module));
        OSW_debugOut(0, "fault here");
    }
    _exit(2);  // not reached
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "requests" && argc > 2) {
        bool dlt = std::string(argv[argc - 1]) != "nodlt";
        int mallocThreads = argc > 4 ? std::atoi(argv[3]) : 4;
        int logThreads = argc > 4 ? std::atoi(argv[4]) : 4;
        return sendRequests(std::atoi(argv[2]), mallocThreads, logThreads, dlt);
    }
    if (mode == "segv-holding-lock" || mode == "segv-in-malloc" || mode == "segv-while-loading") {
        return crash(mode, argc > 2 ? argv[2] : nullptr);
    }
    if (mode == "request-exit" || mode == "request-segv") {
        return requestThenEnd(mode);
    }
    if (mode == "dlopen-requests" && argc > 3) {
        return requestsWhileLoading(std::atoi(argv[2]), argv[3]);
    }
    if (mode == "stuck-lock") {
        return stuckLock();
    }
    if (mode == "stuck-loader" && argc > 3) {
        return requestsWithTheLoaderStuck(std::atoi(argv[2]), argv[3]);
    }
    if (mode == "exit-stuck" || mode == "deinit-stuck") {
        return exitWhileStuck(mode == "deinit-stuck");
    }
    if (mode == "log-stuck" || mode == "exit-log-stuck" || mode == "panic-stuck") {
        return logWhileStuck(mode);
    }
    if (mode.rfind("refused-", 0) == 0) {
        return refusedRequests(mode, argc > 2 ? std::atoi(argv[2]) : 0);
    }
    if (mode == "overflow-main" || mode == "overflow-thread") {
        return overflow(mode == "overflow-thread");
    }
    return waitForTerm();
}
