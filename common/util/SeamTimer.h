// One-shot timer on the event loop that runs on the time seam's clock, so tests move it on with
// tarn_time_advance_ms instead of waiting.
#pragma once

// A standard header first: asio picks its allocator from the library's configuration, and every
// translation unit must see the same choice.
#include <cstddef>

#include <asio/io_service.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/tarn_time.h"

namespace util {

class SeamTimer {
public:
    explicit SeamTimer(asio::io_service& io);
    ~SeamTimer();
    SeamTimer(const SeamTimer&) = delete;
    SeamTimer& operator=(const SeamTimer&) = delete;

    // `expired` runs on the loop once ms have passed; a new start or a cancel drops the old one.
    void start(uint64_t ms, std::function<void()> expired);
    void cancel();
    bool isActive() const { return static_cast<bool>(m_expired); }

private:
    void wait(unsigned generation);

    tarn_timer* m_timer;
    asio::posix::stream_descriptor m_descriptor;
    std::function<void()> m_expired;
    unsigned m_generation = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // handlers outliving the timer see it gone
};

}  // namespace util
