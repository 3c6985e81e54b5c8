// Runs the stand-in kit's queued stack work and the test's event loop until a condition holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "simulator/btkit/BtKitControl.h"
#include "tarn/armi/Flavour.h"

namespace hutest {

// Sleeps only when neither the kit nor the loop had anything to run.
template <class Pred>
bool spinKit(tarn::armi::IoService& io, Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::size_t ran = btkit::pump();
        io.restart();
        ran += io.poll();
        if (ran == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return pred();
}

}  // namespace hutest
