#include "supervisor/source/src/BoundedWait.h"

#include <poll.h>

#include "util/tarn_time.h"

namespace tarn {
namespace vigilux {

namespace {

// How often the wait looks at done() and the seam's clock, and serves the caller's loop.
const int SliceMillis = 10;

}  // namespace

bool waitServing(int fd, uint64_t millis, const std::function<bool()>& done,
                 const std::function<void()>& serve) {
    const uint64_t deadline = tarn_time_now_ms() + millis;
    while (!done()) {
        if (tarn_time_now_ms() >= deadline) {
            return false;
        }
        pollfd input{fd, POLLIN, 0};
        (void)poll(&input, fd >= 0 ? 1 : 0, SliceMillis);
        if (serve) {
            serve();
        }
    }
    return true;
}

}  // namespace vigilux
}  // namespace tarn
