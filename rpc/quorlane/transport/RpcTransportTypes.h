#pragma once

#include <cstdint>
#include <memory>

namespace quorlane {
namespace transport {

class RpcMessageBuffer;

// Capability bits fixed at creation.
struct RpcTransportFlags {
    enum type : int32_t {
        NONE = 0,
        SERVER_SIDE = 0x1,
        MULTICAST = 0x2,
        SUBSCRIPTIONS = 0x4,
        ACCEPTED = 0x8,
        AUTO_RECONNECT = 0x10
    };
};

struct RpcTransportState {
    enum type : int32_t { DISCONNECTED = 1, CONNECTED = 2, CONNECTING = 3 };
};

struct RpcTransportStatusChangedFlags {
    enum type : int32_t { NONE = 0, RECONNECT_PENDING = 1 };
};

// One framed message, or the rest of one, waiting to be written.
struct RpcWriteQueueElement {
    const char* data = nullptr;
    uint32_t length = 0;
    std::shared_ptr<RpcMessageBuffer> buffer;
};

}  // namespace transport
}  // namespace quorlane
