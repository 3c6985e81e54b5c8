#pragma once

#include <functional>
#include <memory>

#include "quorlane/transport/RpcMessageBuffer.h"
#include "quorlane/transport/RpcTransport.h"

namespace quorlane {

// What a handler gets besides ids and buffer; valid only while the handler runs.
struct RpcCallContext {
    RpcCallContext(const std::shared_ptr<transport::RpcTransport>& arriving,
                   const std::shared_ptr<transport::RpcBaseTransport>& answer)
        : transport(arriving), baseTransport(answer) {}

    // The transport the message arrived on: its protocol decodes the message.
    const std::shared_ptr<transport::RpcTransport>& transport;
    // The transport answers are written with and sent through.
    const std::shared_ptr<transport::RpcBaseTransport>& baseTransport;
};

// Processor method or client event handler: (sequenceId, serviceId, context, buffer behind the header).
using RpcHandlerFunction = std::function<void(int sequenceId, int serviceId, const RpcCallContext& context,
                                              const std::shared_ptr<transport::RpcMessageBuffer>& buffer)>;

}  // namespace quorlane
