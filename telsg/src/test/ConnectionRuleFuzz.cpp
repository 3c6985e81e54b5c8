// Random sequences of head-unit settings, WCC requests, modem reports and modem answers (held,
// then given late, failed or in another order) played against a fresh telephone service for each
// input, checked after every action against the model of the driver's orders (ConnectionRig.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "telsg/src/test/ConnectionRig.h"
#include "telsg/src/test/ConnectionSteps.h"
#include "testing/TestRoot.h"

namespace {

constexpr std::size_t kMaxActions = 200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool rooted = (testkit::enterFuzzRoot("brisklet_connection_fuzz"), true);
    (void)rooted;
    telsgtest::ConnectionRig rig;
    for (const telsgtest::Action& action : telsgtest::decode(data, size, kMaxActions)) {
        if (!rig.play(action) || !rig.faults().empty()) {
            break;
        }
    }
    rig.finish();
    if (!rig.faults().empty()) {
        std::fprintf(stderr, "%s\n", rig.transcript().c_str());
        std::abort();
    }
    return 0;
}
