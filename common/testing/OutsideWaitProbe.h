// What the sweeps over the calls that can wait outside the process (OutsideWaits.h) share: the
// bound within which the loop must answer, a watchdog that lets go of a stalled end so that a call
// waiting on it fails the test instead of hanging it, and a stopwatch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace testkit {

// The loop answers within it.
constexpr std::chrono::milliseconds kLoopAnswers{1000};

// Lets go of what the test holds after a while (release), unless it is destroyed before.
class Watchdog {
public:
    explicit Watchdog(std::function<void()> release,
                      std::chrono::milliseconds after = std::chrono::milliseconds(3000))
        : m_thread([this, after, release = std::move(release)] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_condition.wait_for(lock, after, [this] { return m_disarmed; })) {
                  release();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disarmed = true;
        }
        m_condition.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_disarmed = false;
    std::thread m_thread;
};

// How long f takes.
template <class F>
std::chrono::milliseconds timed(F f) {
    const auto begin = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

}  // namespace testkit
