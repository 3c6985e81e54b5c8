/*
 * Joins a timer's descriptor to the event loop so that a start runs its callback at most once:
 * start and cancel both bump a generation number, and a wait drops its completion when the number
 * it began with is no longer current.
 */
#include "util/SeamTimer.h"

#include <unistd.h>

#include <stdexcept>

namespace util {

SeamTimer::SeamTimer(asio::io_service& io) : m_timer(tarn_timer_create()), m_descriptor(io) {
    if (m_timer == nullptr) {
        throw std::runtime_error("no timer");
    }
    // The descriptor gets its own copy; the timer keeps and closes the original.
    m_descriptor.assign(dup(tarn_timer_fd(m_timer)));
}

SeamTimer::~SeamTimer() {
    asio::error_code ec;
    m_descriptor.close(ec);
    tarn_timer_destroy(m_timer);
}

void SeamTimer::start(uint64_t ms, std::function<void()> expired) {
    cancel();
    m_expired = std::move(expired);
    tarn_timer_start_ms(m_timer, ms);
    wait(m_generation);
}

void SeamTimer::cancel() {
    ++m_generation;
    m_expired = nullptr;
    tarn_timer_stop(m_timer);
    asio::error_code ec;
    m_descriptor.cancel(ec);
}

void SeamTimer::wait(unsigned generation) {
    m_descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [this, generation, alive = std::weak_ptr<int>(m_alive)](const asio::error_code& ec) {
            // The alive check must precede the generation check, as m_generation can be read only
            // while the timer exists.
            if (ec || alive.expired() || generation != m_generation) {
                return;
            }
            if (!tarn_timer_take(m_timer)) {
                wait(generation);
                return;
            }
            // Moved out before the call, so that a callback which starts the timer again does not
            // have its new function cleared.
            auto expired = std::move(m_expired);
            m_expired = nullptr;
            if (expired) {
                expired();
            }
        });
}

}  // namespace util
