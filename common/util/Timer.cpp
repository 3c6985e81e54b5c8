#include "util/Timer.h"

#include <chrono>
#include <utility>

#include "debug/OSW_debug.h"
#include "util/TimeScale.h"

namespace util {

Timer::Timer(asio::io_service& io, std::string name)
    : m_timer(io), m_name(std::move(name)), m_self(std::make_shared<Timer*>(this)) {}

Timer::~Timer() {
    // Pending handlers, and an onTimer whose callback destroyed this timer, see the cleared pointer.
    *m_self = nullptr;
    m_active = nullptr;
    m_queued = nullptr;
    m_timer.cancel();
}

void Timer::start(int seconds, Callback callback) {
    if (m_active) {
        OSW_debugOut(0, "::%s() timer[%s] active - cancel it", "start", m_name.c_str());
        m_queued = std::move(callback);
        m_queuedSeconds = seconds;
        m_timer.cancel();
        return;
    }
    OSW_debugOut(0, "::%s() timer[%s] started: timeout[%d]", "start", m_name.c_str(), seconds);
    m_active = std::move(callback);
    m_queued = nullptr;
    wait(seconds);
}

void Timer::stop() {
    OSW_debugOut(0, "::%s() timer[%s]", "stop", m_name.c_str());
    m_queued = nullptr;
    m_timer.cancel();
}

bool Timer::isActive() const {
    return static_cast<bool>(m_active);
}

bool Timer::waitForExpiration() const {
    // A restart queued behind the running wait has its whole time still ahead.
    return static_cast<bool>(m_queued) || m_timer.expiry() >= asio::steady_timer::clock_type::now();
}

void Timer::wait(int seconds) {
    using Clock = asio::steady_timer::clock_type;
    auto now = Clock::now();
    auto delay =
        std::chrono::duration_cast<Clock::duration>(scaled(std::chrono::seconds(seconds < 0 ? 0 : seconds)));
    auto expiry = delay > Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
    m_timer.expires_at(expiry);
    unsigned generation = ++m_generation;
    std::weak_ptr<Timer*> self = m_self;
    m_timer.async_wait([self, generation](const std::error_code& error) {
        auto timer = self.lock();
        if (timer && *timer != nullptr) {
            (*timer)->onTimer(error, generation);
        }
    });
}

void Timer::onTimer(const std::error_code& error, unsigned generation) {
    if (generation != m_generation) {
        return;  // superseded by a later wait
    }
    bool aborted = error == asio::error::operation_aborted;
    if (m_active) {
        Callback callback = std::move(m_active);
        m_active = nullptr;
        OSW_debugOut(0, "::%s() timer[%s] %s", "onTimer", m_name.c_str(), aborted ? "aborted" : "timeout");
        std::shared_ptr<Timer*> self = m_self;
        callback(!aborted);
        if (*self == nullptr) {
            return;  // the callback destroyed the timer
        }
    }
    // A restart queued after the expiry but before this handler ran is started too, so it is not lost.
    if (m_queued && !m_active) {
        m_active = std::move(m_queued);
        m_queued = nullptr;
        OSW_debugOut(0, "::%s() timer[%s] restarted - timeout[%d]", "onTimer", m_name.c_str(),
                     m_queuedSeconds);
        wait(m_queuedSeconds);
    }
}

}  // namespace util
