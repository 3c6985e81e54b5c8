/*
 * Replaces the handling of three termination signals for the lifetime of a scope and records the
 * last one received, which callers poll through caughtSignal().
 */
#include "tools/radioflash/Interrupt.h"

namespace radioflash {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// This type may be written in a signal handler and read outside it; the value outlives the scope
// that caught it.
volatile sig_atomic_t s_caught = 0;

void onSignal(int sig) {
    s_caught = sig;
}

}  // namespace

InterruptScope::InterruptScope() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kCount; ++i) {
        sigaction(kSignals[i], nullptr, &m_previous[i]);
        // A signal ignored on entry, as SIGHUP is under nohup, stays ignored; m_caught remains
        // false and the destructor leaves it alone.
        if (m_previous[i].sa_handler != SIG_IGN) {
            m_caught[i] = sigaction(kSignals[i], &action, nullptr) == 0;
        }
    }
}

InterruptScope::~InterruptScope() {
    for (int i = 0; i < kCount; ++i) {
        if (m_caught[i]) {
            sigaction(kSignals[i], &m_previous[i], nullptr);
        }
    }
}

int caughtSignal() {
    return s_caught;
}

}  // namespace radioflash
