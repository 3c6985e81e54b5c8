#include "quorlane/protocol/RpcProtocol.h"

namespace quorlane {
namespace protocol {

void RpcProtocol::skip(transport::RpcMessageBuffer& buffer, RpcType::type type) {
    protocol::skip(buffer, *this, type);
}

uint32_t minimumWireSize(RpcType::type type) {
    switch (type) {
        case RpcType::T_BOOL:
        case RpcType::T_BYTE:
        case RpcType::T_STRUCT:
            return 1;
        case RpcType::T_I16:
            return 2;
        case RpcType::T_I32:
        case RpcType::T_STRING:
        case RpcType::T_BINARY:
            return 4;
        case RpcType::T_SET:
        case RpcType::T_LIST:
            return 5;
        case RpcType::T_MAP:
            return 6;
        case RpcType::T_DOUBLE:
        case RpcType::T_I64:
            return 8;
        default:
            return 0;
    }
}

}  // namespace protocol
}  // namespace quorlane
