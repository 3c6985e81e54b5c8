// Runs the stand-in kit's queued stack work and the test's event loop until a condition holds.
#pragma once

#include <chrono>

#include "simulator/btkit/BtKitControl.h"
#include "tarn/armi/Flavour.h"
#include "testing/WaitUntil.h"

namespace hutest {

template <class Pred>
bool spinKit(tarn::armi::IoService& io, Pred pred, std::chrono::milliseconds timeout) {
    return testkit::waitUntil(
        [&] {
            btkit::pump();
            io.restart();
            io.poll();
            return pred();
        },
        timeout);
}

}  // namespace hutest
