/*
 * Measures elapsed time as the difference between a stored start and the current reading of the
 * time seam, which counts nanoseconds and is split into a timespec here. The factory hands out the
 * only kind of timer and throws on another type.
 */
#include "supervisor/source/src/Timer.h"

#include "supervisor/source/src/WatchdogException.h"
#include "util/tarn_time.h"

namespace tarn {
namespace vigilux {

namespace {
timespec monotonicNow() {
    uint64_t ns = tarn_time_now_ns();
    timespec now{};
    now.tv_sec = static_cast<time_t>(ns / 1000000000u);
    now.tv_nsec = static_cast<long>(ns % 1000000000u);
    return now;
}
}  // namespace

Timer::~Timer() = default;

MonotonicTimer::MonotonicTimer() : m_start(monotonicNow()) {}

void MonotonicTimer::resetTimer() {
    m_start = monotonicNow();
}

uint64_t MonotonicTimer::getElapsedMillis() const {
    return elapsedMillis(m_start, monotonicNow());
}

uint64_t MonotonicTimer::elapsedMillis(const timespec& start, const timespec& now) {
    int64_t seconds = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start.tv_sec);
    int64_t nanos = static_cast<int64_t>(now.tv_nsec) - static_cast<int64_t>(start.tv_nsec);
    // The nanosecond part may be negative and then takes back from the seconds: from 1.9 s to 3.1
    // s gives 2 * 1000 - 800 = 1200 ms.
    return static_cast<uint64_t>(seconds * 1000 + nanos / 1000000);
}

std::unique_ptr<Timer> TimerFactory::createTimer(int type) {
    if (type != Monotonic) {
        throw WatchdogException("invalid timer type", "createTimer", LogicError);
    }
    return std::make_unique<MonotonicTimer>();
}

}  // namespace vigilux
}  // namespace tarn
