/*
 * Ties a timer that has a file descriptor to an io_service through a duplicate of that descriptor.
 * The object owns both the timer and the duplicate, and its destructor releases them.
 */
#include "quorlane/utility/RpcSeamTimer.h"

#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>

#include "util/tarn_time.h"

namespace quorlane {
namespace utility {

namespace {

tarn_timer* makeTimer() {
    tarn_timer* timer = tarn_timer_create();
    if (timer == nullptr) {
        throw boost::system::system_error(errno, boost::system::system_category(), "seam timer");
    }
    return timer;
}

}  // namespace

RpcSeamTimer::RpcSeamTimer(boost::asio::io_service& io) : m_timer(makeTimer()), m_descriptor(io) {
    // The descriptor closes its own copy; the timer keeps and closes the original.
    int copy = dup(tarn_timer_fd(m_timer));
    if (copy < 0) {
        // errno is saved first because the cleanup may change it. The timer is destroyed by hand
        // because this object's destructor does not run when its constructor throws.
        int error = errno;
        tarn_timer_destroy(m_timer);
        throw boost::system::system_error(error, boost::system::system_category(), "seam timer");
    }
    m_descriptor.assign(copy);
}

RpcSeamTimer::~RpcSeamTimer() {
    boost::system::error_code ignored;
    // Passing an error code keeps close from throwing out of the destructor.
    m_descriptor.close(ignored);
    tarn_timer_destroy(m_timer);
}

void RpcSeamTimer::expireAfter(uint64_t ms) {
    tarn_timer_start_ms(m_timer, ms);
}

bool RpcSeamTimer::expired() {
    return tarn_timer_take(m_timer) != 0;
}

void RpcSeamTimer::cancel() {
    tarn_timer_stop(m_timer);
    boost::system::error_code ignored;
    // Waits still pending on the descriptor end with operation_aborted.
    m_descriptor.cancel(ignored);
}

}  // namespace utility
}  // namespace quorlane
