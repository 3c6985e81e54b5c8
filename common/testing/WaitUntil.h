#pragma once

#include <chrono>
#include <thread>

namespace testkit {

// Polls pred every 5 ms until it holds or the time-out passes; the last answer counts.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace testkit
