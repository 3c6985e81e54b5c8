#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <utility>

struct tarn_timer;

namespace quorlane {
namespace utility {

// A one-shot timer of a Boost.Asio loop on the time seam's clock, so that tests move it on with
// tarn_time_advance_ms instead of waiting. Not thread-safe: its owner serialises every call,
// those of its wait's handler included (the owner's mutex).
class RpcSeamTimer {
public:
    // boost::system::system_error when no timer can be made (out of descriptors).
    explicit RpcSeamTimer(boost::asio::io_service& io);
    ~RpcSeamTimer();
    RpcSeamTimer(const RpcSeamTimer&) = delete;
    RpcSeamTimer& operator=(const RpcSeamTimer&) = delete;

    // Sets the timer to expire ms from now; an expiry still pending is dropped.
    void expireAfter(uint64_t ms);
    // handler(error) runs on the loop once the timer may have expired (expired() tells), or with
    // operation_aborted after cancel().
    template <typename Handler>
    void asyncWait(Handler&& handler) {
        m_descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                std::forward<Handler>(handler));
    }
    // True once after each expiry.
    bool expired();
    // Disarms the timer and ends the wait.
    void cancel();

private:
    tarn_timer* m_timer;
    boost::asio::posix::stream_descriptor m_descriptor;
};

}  // namespace utility
}  // namespace quorlane
