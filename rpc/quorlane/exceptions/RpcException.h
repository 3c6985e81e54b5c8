#pragma once

#include <exception>
#include <string>

#include "quorlane/exceptions/RpcErrorCode.h"
#include "quorlane/protocol/RpcBase.h"

namespace quorlane {
namespace exceptions {

// The one failure type of the library; also the struct carried by an exception reply.
class RpcException : public std::exception, public protocol::RpcBase {
public:
    explicit RpcException(RpcErrorCode::type code, const std::string& text = std::string());
    RpcException(const RpcException& other);
    RpcException& operator=(const RpcException& other);
    ~RpcException() override;

    const char* what() const noexcept override;
    virtual std::string toString() const;
    void read(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) override;
    void write(transport::RpcMessageBuffer& buffer, protocol::RpcProtocol* protocol) const override;

    RpcErrorCode::type errorCode;
    std::string message;
};

}  // namespace exceptions
}  // namespace quorlane
