#pragma once

#include <chrono>
#include <thread>

#include "util/tarn_time.h"

// C++ face of the time seam (tarn_time.h): the scale, the seam's clock and sleeps.
namespace util {

// Factor applied to long timers. TARN_TIME_SCALE=0.01 makes a 10 s timer last 100 ms;
// unset (production) it is 1. Read once; see tarn_time.h for the rule.
inline double timeScale() {
    return tarn_time_scale();
}

template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
    return std::chrono::milliseconds(static_cast<long long>(ms * timeScale()));
}

// Test hook: the scale is factor while this object lives.
class ScopedTimeScale {
public:
    explicit ScopedTimeScale(double factor) : m_previous(tarn_time_scale()) { tarn_time_set_scale(factor); }
    ~ScopedTimeScale() { tarn_time_set_scale(m_previous); }
    ScopedTimeScale(const ScopedTimeScale&) = delete;
    ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

private:
    double m_previous;
};

// The seam's monotonic clock (moved on by tarn_time_advance_ms in tests).
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(duration(static_cast<rep>(tarn_time_now_ns()))); }
};

template <typename Rep, typename Period>
void sleepFor(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    tarn_time_sleep_ns(ns > 0 ? static_cast<uint64_t>(ns) : 0);
}

}  // namespace util
