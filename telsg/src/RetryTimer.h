// A step the modem did not carry out, tried again after a pause that doubles with every failure in
// a row (kFirstPauseMs to kLastPauseMs, scaled by the time scale), on the time seam's clock. Loop
// thread only.
#pragma once

#include <boost/asio/io_service.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "quorlane/utility/RpcSeamTimer.h"

namespace telsg {

class RetryTimer {
public:
    static constexpr uint64_t kFirstPauseMs = 2000;
    static constexpr uint64_t kLastPauseMs = 64000;

    // again runs on the loop when a pause ends.
    RetryTimer(boost::asio::io_service& io, std::function<void()> again);
    RetryTimer(const RetryTimer&) = delete;
    RetryTimer& operator=(const RetryTimer&) = delete;

    // One more failure: the next try after its pause; nothing while a pause runs already.
    void failed();
    // It took: the count of failures starts again and a waiting try is dropped.
    void succeeded();
    // A pause runs.
    bool waiting() const { return m_waiting; }
    // The pause after the last failure, in ms before the time scale.
    uint64_t pauseMs() const;

private:
    void wait();

    quorlane::utility::RpcSeamTimer m_timer;
    std::function<void()> m_again;
    unsigned m_failures = 0;
    bool m_waiting = false;
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);  // a wait's handler outliving the timer
};

}  // namespace telsg
