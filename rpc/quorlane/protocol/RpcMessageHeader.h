#pragma once

#include <cstdint>

namespace quorlane {
namespace protocol {

struct RpcMessageType {
    enum type : int32_t { CALL = 1, REPLY = 2, EXCEPTION = 3, ONEWAY = 4, EVENT = 5 };
};

struct RpcMessageHeader {
    int32_t serviceId = 0;
    int32_t functionId = 0;
    RpcMessageType::type messageType = RpcMessageType::CALL;
    int32_t sequenceId = 0;
};

}  // namespace protocol
}  // namespace quorlane
