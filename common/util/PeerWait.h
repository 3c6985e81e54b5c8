// A state that waits for one event of a peer. It is entered with a bound and left when the event
// arrives, whatever its outcome, or when the bound passes without it; only the bound's expiry runs
// the give-up. Event loop only; the bound runs on the time seam's clock.
#pragma once

// A standard header first: asio picks its allocator from the library's configuration, and every
// translation unit must see the same choice.
#include <cstddef>

#include <asio/io_service.hpp>
#include <cstdint>
#include <functional>

#include "util/SeamTimer.h"

namespace util {

class PeerWait {
public:
    explicit PeerWait(asio::io_service& io) : m_bound(io) {}

    // Enters the wait (again, replacing an earlier one); `giveUp` runs once boundMs have passed
    // without `leave`.
    void enter(uint64_t boundMs, std::function<void()> giveUp);
    // The awaited event arrived (or the state was left otherwise); true when it was waiting.
    bool leave();
    bool waiting() const { return m_waiting; }

private:
    SeamTimer m_bound;
    bool m_waiting = false;
};

}  // namespace util
