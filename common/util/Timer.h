#pragma once

// A standard header first: asio picks its allocator from the library's configuration, and every
// translation unit must see the same choice.
#include <cstddef>

#include <asio/io_service.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/SeamTimer.h"

namespace util {

// Named one-shot timer on the event loop, on the time seam's clock (tarn_time_advance_ms moves it
// on in tests). The callback gets true on expiry and false when the timer is stopped or restarted;
// destroying the timer calls no callback.
class Timer {
public:
    using Callback = std::function<void(bool)>;

    Timer(asio::io_service& io, std::string name);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Durations are in seconds (scaled by TARN_TIME_SCALE). While a callback is active the new one is
    // queued: the active one completes with false, then the new one starts.
    void start(int seconds, Callback callback);
    void stop();
    // True from start until the callback has been called.
    bool isActive() const;
    // True while the expiry still lies ahead.
    bool waitForExpiration() const;

private:
    void wait(int seconds);
    // Completes the active callback with false on the loop (once however often it is asked).
    void abort();
    void complete(bool expired);

    asio::io_service& m_io;
    SeamTimer m_timer;
    uint64_t m_deadlineNs = 0;  // on the seam's clock
    bool m_aborting = false;
    Callback m_active;
    Callback m_queued;
    int m_queuedSeconds = 0;
    std::string m_name;
    std::shared_ptr<Timer*> m_self;
};

}  // namespace util
