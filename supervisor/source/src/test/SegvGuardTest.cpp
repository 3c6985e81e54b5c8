#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "supervisor/source/src/SegvGuard.h"
#include "tarn/armi/Flavour.h"
#include "testing/DaemonProcess.h"

namespace {

// A real fault under the guard ends the process by SIGSEGV instead of looping in the handler.
TEST(SegvGuard, RealFaultEndsWithSigsegv) {
    testkit::DaemonProcess child;
    ASSERT_TRUE(child.startFunction([] {
        tarn::armi::IoService io;
        tarn::armi::net::signal_set signals(io, SIGSEGV);
        signals.async_wait([](const tarn::armi::ErrorCode&, int) { _exit(3); });
        tarn::vigilux::installSegvGuard();
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
        io.run();
        return 4;
    }));
    ASSERT_NE(child.waitExit(std::chrono::seconds(5)), -1) << "the fault looped";
    EXPECT_EQ(SIGSEGV, child.termSignal()) << child.output();
}

}  // namespace
