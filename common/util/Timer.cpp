#include "util/Timer.h"

#include <asio/post.hpp>
#include <chrono>
#include <utility>

#include "debug/OSW_debug.h"
#include "util/TimeScale.h"

namespace util {

Timer::Timer(asio::io_service& io, std::string name)
    : m_io(io), m_timer(io), m_name(std::move(name)), m_self(std::make_shared<Timer*>(this)) {}

Timer::~Timer() {
    // A pending abort, and a complete whose callback destroyed this timer, see the cleared pointer.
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
        abort();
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
    if (m_active) {
        abort();
    } else {
        m_timer.cancel();
    }
}

bool Timer::isActive() const {
    return static_cast<bool>(m_active);
}

bool Timer::waitForExpiration() const {
    // A restart queued behind the running wait has its whole time still ahead.
    return static_cast<bool>(m_queued) || m_deadlineNs >= tarn_time_now_ns();
}

void Timer::wait(int seconds) {
    const auto ms = static_cast<uint64_t>(scaled(std::chrono::seconds(seconds < 0 ? 0 : seconds)).count());
    m_deadlineNs = tarn_time_now_ns() + ms * 1000000u;
    m_timer.start(ms, [this] { complete(true); });
}

void Timer::abort() {
    m_timer.cancel();
    if (m_aborting) {
        return;
    }
    m_aborting = true;
    std::weak_ptr<Timer*> self = m_self;
    asio::post(m_io, [self] {
        auto timer = self.lock();
        if (timer && *timer != nullptr) {
            (*timer)->complete(false);
        }
    });
}

void Timer::complete(bool expired) {
    m_aborting = false;
    if (m_active) {
        Callback callback = std::move(m_active);
        m_active = nullptr;
        OSW_debugOut(0, "::%s() timer[%s] %s", "onTimer", m_name.c_str(), expired ? "timeout" : "aborted");
        std::shared_ptr<Timer*> self = m_self;
        callback(expired);
        if (*self == nullptr) {
            return;  // the callback destroyed the timer
        }
    }
    // A restart queued while the wait was being aborted starts now, so it is not lost.
    if (m_queued && !m_active) {
        m_active = std::move(m_queued);
        m_queued = nullptr;
        OSW_debugOut(0, "::%s() timer[%s] restarted - timeout[%d]", "onTimer", m_name.c_str(),
                     m_queuedSeconds);
        wait(m_queuedSeconds);
    }
}

}  // namespace util
