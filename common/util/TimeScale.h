#pragma once

#include <chrono>

namespace util {

// Factor applied to long timers. TARN_TIME_SCALE=0.01 makes a 10 s timer last 100 ms;
// unset (production) it is 1.
double timeScale();

template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
    return std::chrono::milliseconds(static_cast<long long>(ms * timeScale()));
}

}  // namespace util
