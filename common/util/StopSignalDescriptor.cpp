#include "util/StopSignalDescriptor.h"

#include <errno.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>

#include "debug/OSW_debug.h"

namespace util {

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void blockStopSignals() {
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int openStopSignalDescriptor() {
    sigset_t set = stopSignalSet();
    int descriptor = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor < 0) {
        OSW_ERROR("%s() signalfd failed: %s", "openStopSignalDescriptor", std::strerror(errno));
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return descriptor;
}

int readStopSignal(int descriptor) {
    signalfd_siginfo info;
    ssize_t got;
    do {
        got = read(descriptor, &info, sizeof info);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace util
