// wpasim: wpa_supplicant's control socket for the simulated unit, on
// $TARN_ROOT/var/run/wpa_supplicant/wlan0, reporting the WLAN as associated (or not with
// --disconnected) until SIGTERM or SIGINT. As a real association it takes a while (10 s, not
// scaled): lumidor only reports the change, so its listeners must be up by then, even on a busy
// machine.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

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
    wpa.reply("STATUS", "wpa_state=SCANNING\n");
    if (!wpa.start()) {
        std::fprintf(stderr, "wpasim: cannot bind the control socket\n");
        return 1;
    }
    std::printf("wpasim: WLAN %s\n", connected ? "associating" : "not associated");
    std::fflush(stdout);
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread association;
    if (connected) {
        association = std::thread([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (stopped.wait_for(lock, std::chrono::seconds(10), [&] { return stopping; })) {
                return;
            }
            wpa.reply("STATUS", "wpa_state=COMPLETED\n");
            std::printf("wpasim: WLAN associated\n");
            std::fflush(stdout);
        });
    }
    int signal = 0;
    sigwait(&stop, &signal);
    if (association.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        stopped.notify_all();
        association.join();
    }
    return 0;
}
