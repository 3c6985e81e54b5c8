/*
 * Delivers SIGTERM and SIGINT through a descriptor instead of a handler. The signals have to be
 * blocked first, since an unblocked one takes its normal disposition rather than waiting to be
 * read. A blocked mask is inherited by child processes, so a fork handler and a scoped guard clear
 * it for them.
 */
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

namespace {

// In the child of a fork: only async-signal-safe calls.
void unblockAllInChild() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void registerChildHandler() {
    pthread_atfork(nullptr, nullptr, unblockAllInChild);
}

}  // namespace

void blockStopSignals() {
    // Fork handlers add up with each registration, so repeated calls must register this one only
    // once.
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, registerChildHandler);
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalsOpen::StopSignalsOpen() {
    sigset_t none;
    sigemptyset(&none);
    // Replaces the whole mask, not just the stop signals, and keeps the old one for the destructor
    // to restore.
    pthread_sigmask(SIG_SETMASK, &none, &m_previous);
}

StopSignalsOpen::~StopSignalsOpen() {
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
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
    // An empty non-blocking descriptor fails the read and yields 0, which ends a caller's draining
    // loop.
    return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace util
