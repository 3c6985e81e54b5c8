#pragma once

#include <cstdint>
#include <functional>

namespace tarn {
namespace vigilux {

// Waits until done() holds, at most millis on the time seam's clock: a few milliseconds at a time
// for input on fd (none when fd < 0), calling serve (when given) after each, so that the caller's
// loop keeps answering. Whether done() held.
bool waitServing(int fd, uint64_t millis, const std::function<bool()>& done,
                 const std::function<void()>& serve);

}  // namespace vigilux
}  // namespace tarn
