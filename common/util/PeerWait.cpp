/*
 * Pairs a flag with a timer, so that a wait ends either by leave or by expiry.
 */
#include "util/PeerWait.h"

#include <utility>

namespace util {

void PeerWait::enter(uint64_t boundMs, std::function<void()> giveUp) {
    m_waiting = true;
    m_bound.start(boundMs, [this, giveUp = std::move(giveUp)] {
        // Cleared first, or it would wipe the flag of a wait entered from giveUp.
        m_waiting = false;
        if (giveUp) {
            giveUp();
        }
    });
}

bool PeerWait::leave() {
    const bool was = m_waiting;
    m_waiting = false;
    m_bound.cancel();
    return was;
}

}  // namespace util
