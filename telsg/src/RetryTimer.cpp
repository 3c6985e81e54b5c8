/*
 * Each failed() arms one pause, whose end calls the stored step; succeeded() resets the count and
 * drops the pause.
 */
#include "telsg/src/RetryTimer.h"

#include <algorithm>
#include <utility>

#include "util/tarn_time.h"

namespace telsg {

RetryTimer::RetryTimer(boost::asio::io_service& io, std::function<void()> again)
    : m_timer(io), m_again(std::move(again)) {}

uint64_t RetryTimer::pauseMs() const {
    // Failures 1, 2 and 6 give 2000, 4000 and 64000 ms; later ones stay there.
    const unsigned doublings = std::min(m_failures > 0 ? m_failures - 1 : 0u, 5u);
    return std::min(kFirstPauseMs << doublings, kLastPauseMs);
}

void RetryTimer::failed() {
    if (m_waiting) {
        return;
    }
    ++m_failures;
    m_waiting = true;
    m_timer.expireAfter(tarn_time_scaled_ms(pauseMs()));
    wait();
}

void RetryTimer::succeeded() {
    m_failures = 0;
    if (m_waiting) {
        m_waiting = false;
        m_timer.cancel();
    }
}

void RetryTimer::wait() {
    std::weak_ptr<char> alive = m_alive;
    m_timer.asyncWait([this, alive](const boost::system::error_code& ec) {
        if (ec || alive.expired() || !m_waiting) {
            return;
        }
        // Woken before the deadline: wait on.
        if (!m_timer.expired()) {
            wait();
            return;
        }
        // Cleared first, so a failed() inside the step can arm the next pause.
        m_waiting = false;
        m_again();
    });
}

}  // namespace telsg
