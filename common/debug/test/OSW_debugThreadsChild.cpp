// Test program of the backtrace request: installs the handlers, starts threads that allocate all
// the time (a request may find one inside malloc), names every thread, and ends on SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "debug/OSW_debug.h"

namespace {

constexpr int kThreads = 4;

int threadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

}  // namespace

int main() {
    OSW_registerBacktraceHandlers();
    OSW_debugEnableConsole(1);
    // Only the main thread takes SIGTERM, by waiting for it; the threads inherit the mask.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            OSW_debugOut(0, "thread [%d]", threadId());
            ++started;
            while (!stop) {
                void* volatile block = std::malloc(64);
                std::free(block);
            }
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
