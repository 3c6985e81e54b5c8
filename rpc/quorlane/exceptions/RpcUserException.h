#pragma once

#include <string>

#include "quorlane/exceptions/RpcException.h"

namespace quorlane {
namespace exceptions {

// Base of the exceptions declared by interface definitions; always E_USER_DEFINED.
class RpcUserException : public RpcException {
public:
    RpcUserException() : RpcException(RpcErrorCode::E_USER_DEFINED) {}
    explicit RpcUserException(const std::string& text) : RpcException(RpcErrorCode::E_USER_DEFINED, text) {}
};

}  // namespace exceptions
}  // namespace quorlane
