#pragma once

#include <memory>

#include "quorlane/protocol/RpcProtocol.h"

namespace quorlane {
namespace protocol {

class RpcProtocolFactory {
public:
    virtual ~RpcProtocolFactory() = default;
    virtual std::shared_ptr<RpcProtocol> getProtocol() = 0;
};

}  // namespace protocol
}  // namespace quorlane
