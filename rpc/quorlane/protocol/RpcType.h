#pragma once

#include <cstdint>

namespace quorlane {
namespace protocol {

// Wire type codes (one byte on the wire).
struct RpcType {
    enum type : int32_t {
        T_STOP = 0,
        T_BOOL = 2,
        T_BYTE = 3,
        T_DOUBLE = 4,
        T_I16 = 6,
        T_I32 = 8,
        T_I64 = 10,
        T_STRING = 11,
        T_STRUCT = 12,
        T_MAP = 13,
        T_SET = 14,
        T_LIST = 15,
        T_BINARY = 18
    };
};

}  // namespace protocol
}  // namespace quorlane
