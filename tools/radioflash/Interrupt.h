#pragma once

#include <signal.h>

namespace radioflash {

// While the module may be in update mode, SIGINT, SIGTERM and SIGHUP (those not ignored) only mark
// the program as interrupted, so that the transfer can stop and cancel the update first.
class InterruptScope {
public:
    InterruptScope();
    // The previous handling comes back.
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    static constexpr int kCount = 3;
    struct sigaction m_previous[kCount];
    bool m_caught[kCount] = {};
};

// The signal that interrupted the program, 0 when none did.
int caughtSignal();

}  // namespace radioflash
