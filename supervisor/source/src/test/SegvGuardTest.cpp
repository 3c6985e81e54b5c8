#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "SegvGuard.h"
#include "tarn/armi/Flavour.h"

namespace {

// A real fault under the guard ends the process by SIGSEGV instead of looping in the handler.
TEST(SegvGuard, RealFaultEndsWithSigsegv) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tarn::armi::IoService io;
        tarn::armi::net::signal_set signals(io, SIGSEGV);
        signals.async_wait([](const tarn::armi::ErrorCode&, int) { _exit(3); });
        tarn::vigilux::installSegvGuard();
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
        io.run();
        _exit(4);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the fault looped";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
}

}  // namespace
