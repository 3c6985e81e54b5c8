// A stream connection's bytes through the broker into the generated process_ handlers of
// both TelSG services (argument structures read, the call handed to the implementation).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rpc/fuzz/StreamFrames.h"
#include "telsg/gen/test/TelSGProviderConnectionSettingServiceHarness.h"
#include "telsg/gen/test/TelSGServiceHarness.h"

namespace {

using telsg::test::Arrival;
using telsg::test::Queue;

void drain(Queue<Arrival>& calls) {
    Arrival arrival;
    while (calls.pop(arrival, std::chrono::milliseconds(0))) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto broker = std::make_shared<quorlane::RpcServiceBroker>(1, nullptr, 0);
    static Queue<Arrival> calls;
    static const auto telephone = [] {
        auto p = std::make_shared<telsg::test::TelSGServiceHarness::TestService>(broker, calls);
        p->registerService(1);
        return p;
    }();
    static const auto settings = [] {
        auto p = std::make_shared<telsg::test::TelSGProviderConnectionSettingServiceHarness::TestService>(
            broker, calls);
        p->registerService(2);
        return p;
    }();
    (void)telephone;
    (void)settings;
    if (size == 0) {
        return 0;
    }
    // The first byte picks the connection's authorisation level.
    auto transport =
        std::make_shared<quorlanefuzz::SinkTransport>(broker->getDefaultIoService(), data[0] % 8);
    quorlanefuzz::feedStreamFrames(*broker, transport, data + 1, size - 1);
    drain(calls);
    return 0;
}
