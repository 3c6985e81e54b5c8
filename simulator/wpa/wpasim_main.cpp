// wpasim: wpa_supplicant's control socket for the simulated unit, on
// $TARN_ROOT/var/run/wpa_supplicant/wlan0, reporting the WLAN as associated (or not with
// --disconnected) until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "simulator/wpa/FakeWpa.h"

int main(int argc, char** argv) {
    bool connected = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--disconnected") == 0) {
            connected = false;
        } else {
            std::fprintf(stderr, "wpasim: unknown option %s\n", argv[i]);
            return 1;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    wpasim::FakeWpa wpa;
    if (connected) {
        wpa.reply("STATUS", "wpa_state=COMPLETED\n");
    }
    if (!wpa.start()) {
        std::fprintf(stderr, "wpasim: cannot bind the control socket\n");
        return 1;
    }
    std::printf("wpasim: WLAN %s\n", connected ? "associated" : "not associated");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
