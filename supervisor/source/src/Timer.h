#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

namespace tarn {
namespace vigilux {

class Timer {
public:
    virtual ~Timer();
    virtual void resetTimer() = 0;
    virtual uint64_t getElapsedMillis() const = 0;
};

// Milliseconds since the last reset, on the time seam's monotonic clock.
class MonotonicTimer : public Timer {
public:
    MonotonicTimer();
    void resetTimer() override;
    uint64_t getElapsedMillis() const override;

    // The elapsed milliseconds between two instants (nanosecond difference truncated towards zero).
    static uint64_t elapsedMillis(const timespec& start, const timespec& now);

private:
    timespec m_start;
};

class TimerFactory {
public:
    enum TimerType { Monotonic = 0 };
    static std::unique_ptr<Timer> createTimer(int type);
};

}  // namespace vigilux
}  // namespace tarn
