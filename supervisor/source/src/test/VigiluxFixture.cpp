// A daemon stand-in started by vigilux in the end-to-end tests. Its name is argv[0]'s base name.
// Options: "exit" ends it 2 s (scaled) after event 3; "silent" hangs at event 3; "ignore-term"
// ignores SIGTERM.
// It runs until a signal ends it and appends "<name> <what>" lines to the system file
// /tmp/vigilux_fixture.log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "util/SysPath.h"
#include "util/TimeScale.h"
#include "util/VigiluxNotifier.h"

namespace {

int s_log = -1;
char s_name[64];

void logLine(const char* what) {
    char line[128];
    size_t n = 0;
    for (const char* p = s_name; *p != '\0' && n < 60; ++p)
        line[n++] = *p;
    line[n++] = ' ';
    for (const char* p = what; *p != '\0' && n < 126; ++p)
        line[n++] = *p;
    line[n++] = '\n';
    ssize_t written = write(s_log, line, n);
    (void)written;
}

void onSignal(int signal) {
    if (signal == SIGUSR1) {
        logLine("SIGUSR1");
        return;
    }
    logLine("SIGTERM");
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::strrchr(argv[0], '/');
    std::strncpy(s_name, base != nullptr ? base + 1 : argv[0], sizeof s_name - 1);
    s_log = open(util::sysPath("/tmp/vigilux_fixture.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    bool exitAfterActivation = false;
    bool ignoreTerm = false;
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        exitAfterActivation |= std::strcmp(argv[i], "exit") == 0;
        ignoreTerm |= std::strcmp(argv[i], "ignore-term") == 0;
        silent |= std::strcmp(argv[i], "silent") == 0;
    }
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    if (ignoreTerm) {
        signal(SIGTERM, SIG_IGN);
    } else {
        sigaction(SIGTERM, &action, nullptr);
    }
    tarn::armi::IoService io;
    tarn::armi::net::steady_timer exitTimer(io);
    VigiluxNotifier notifier(io, s_name, 1, [&]() {
        logLine("activated");
        while (silent) {
            pause();  // hangs: no more alive notifications
        }
        if (exitAfterActivation) {
            exitTimer.expires_after(util::scaled(std::chrono::seconds(2)));
            exitTimer.async_wait([](const tarn::armi::ErrorCode&) {
                logLine("exiting");
                _exit(7);
            });
        }
    });
    if (!notifier.startNotifications(io, 20)) {
        logLine("registration failed");
        return 1;
    }
    logLine("registered");
    try {
        io.run();
    } catch (const std::exception& exception) {
        logLine("link lost");
        return 2;
    }
    // The link closed on event 2: a daemon keeps working until it is terminated.
    for (;;) {
        pause();
    }
}
