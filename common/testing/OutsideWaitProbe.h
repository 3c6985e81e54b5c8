// What the sweeps over the calls that can wait outside the process (OutsideWaits.h) share: the
// bound within which the loop must answer, a watchdog that lets go of a stalled end so that a call
// waiting on it fails the test instead of hanging it, a stopwatch, and the walk over the rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "testing/OutsideWaits.h"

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

// Runs the case of each row that the sweep takes (selected), found by the row's key (its sweep
// name, say), once: one case may stall several rows. A row without a case fails, as does a case
// that no row names.
inline void sweepRows(const std::function<bool(const OutsideWait&)>& selected,
                      const std::function<std::string(const OutsideWait&)>& key,
                      const std::map<std::string, std::function<void()>>& cases) {
    std::set<std::string> run;
    for (const OutsideWait& row : kOutsideWaits) {
        if (!selected(row)) {
            continue;
        }
        SCOPED_TRACE(row.call);
        const auto found = cases.find(key(row));
        ASSERT_NE(found, cases.end()) << "no case \"" << key(row) << "\"";
        if (run.insert(found->first).second) {
            found->second();
        }
    }
    EXPECT_EQ(run.size(), cases.size()) << "a case that no listed call names";
}

// The sweep of one daemon's rows, by their sweep names.
inline void sweepRowsOf(const std::string& daemon,
                        const std::map<std::string, std::function<void()>>& cases) {
    sweepRows([&](const OutsideWait& row) { return daemon == row.daemon; },
              [](const OutsideWait& row) { return std::string(row.sweep); }, cases);
}

}  // namespace testkit
