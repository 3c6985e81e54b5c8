// The peers brisklet's tests need beside the real ones, in a process of their own (they use
// the standalone flavour of the framework): a supervisor that accepts every registration and
// answers each with "all modules registered". Runs until SIGTERM.

#include <signal.h>

#include <chrono>
#include <cstdio>

#include "proxies/VigiluxInterface.h"
#include "testing/FakeService.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    testkit::LoopThread loop;
    testkit::FakeService<tarn::vigilux::VigiluxInterface> vigilux(loop);
    vigilux.on("registerProgram").reply(int32_t(0));
    vigilux.on("notifyProgramAlive").reply(int32_t(0));
    std::printf("fake peers ready\n");
    std::fflush(stdout);

    size_t registrations = 0;
    for (;;) {
        if (vigilux.waitFor("registerProgram", registrations + 1, std::chrono::milliseconds(100))) {
            ++registrations;
            vigilux.broadcast(tarn::vigilux::VigiluxInterface::AllProgramsRegistered);
        }
        timespec none{0, 0};
        if (sigtimedwait(&set, nullptr, &none) > 0) {
            return 0;
        }
    }
}
