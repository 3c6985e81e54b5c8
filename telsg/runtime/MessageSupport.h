#pragma once

// Message buffers of the generated processors and clients.

#include <cstdint>
#include <memory>

#include "quorlane/protocol/RpcProtocol.h"
#include "quorlane/transport/RpcBaseTransport.h"
#include "quorlane/transport/RpcMessageBuffer.h"

namespace telsg {
namespace message {

// A new buffer (16 bytes of frame room) with the message header written.
std::shared_ptr<quorlane::transport::RpcMessageBuffer> begin(quorlane::protocol::RpcProtocol& protocol,
                                                             int32_t serviceId, int32_t functionId,
                                                             int32_t messageType, int32_t sequenceId);

// sendMessage; a RpcException (connection gone) is dropped without a log line.
void sendDropping(quorlane::transport::RpcBaseTransport& transport,
                  const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& message);

}  // namespace message
}  // namespace telsg
