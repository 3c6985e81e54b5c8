// A stream connection's bytes through the broker's dispatch into the echo service's
// process_ handlers: calls, one-way calls, events, replies and refusals.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rpc/fuzz/StreamFrames.h"
#include "service/EchoService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto broker = std::make_shared<quorlane::RpcServiceBroker>(1, nullptr, 0);
    static const auto processor = [] {
        auto p = std::make_shared<echo::EchoProcessor>(broker);
        p->registerService(1);
        return p;
    }();
    (void)processor;
    if (size == 0) {
        return 0;
    }
    // The first byte picks the connection's authorisation level.
    auto transport =
        std::make_shared<quorlanefuzz::SinkTransport>(broker->getDefaultIoService(), data[0] % 8);
    quorlanefuzz::feedStreamFrames(*broker, transport, data + 1, size - 1);
    return 0;
}
