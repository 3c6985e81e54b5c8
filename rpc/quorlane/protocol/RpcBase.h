#pragma once

namespace quorlane {
namespace transport {
class RpcMessageBuffer;
}
namespace protocol {

class RpcProtocol;

// Base of every struct, argument list, result and exception that travels.
class RpcBase {
public:
    virtual ~RpcBase() = default;
    virtual void read(transport::RpcMessageBuffer& buffer, RpcProtocol* protocol) = 0;
    virtual void write(transport::RpcMessageBuffer& buffer, RpcProtocol* protocol) const = 0;
};

}  // namespace protocol
}  // namespace quorlane
