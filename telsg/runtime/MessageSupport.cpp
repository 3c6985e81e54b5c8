/*
 * Starts an outgoing message in a fresh buffer and sends a finished one; between the two calls the
 * caller writes the body and the message end.
 */
#include "telsg/runtime/MessageSupport.h"

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/protocol/RpcMessageHeader.h"

namespace telsg {
namespace message {

std::shared_ptr<quorlane::transport::RpcMessageBuffer> begin(quorlane::protocol::RpcProtocol& protocol,
                                                             int32_t serviceId, int32_t functionId,
                                                             int32_t messageType, int32_t sequenceId) {
    auto buffer = std::make_shared<quorlane::transport::RpcMessageBuffer>();
    quorlane::protocol::RpcMessageHeader header;
    header.serviceId = serviceId;
    header.functionId = functionId;
    header.messageType = static_cast<quorlane::protocol::RpcMessageType::type>(messageType);
    header.sequenceId = sequenceId;
    // Only the header goes in here: the buffer is incomplete until the caller has added the body
    // and called writeMessageEnd.
    protocol.writeMessageBegin(*buffer, header);
    return buffer;
}

void sendDropping(quorlane::transport::RpcBaseTransport& transport,
                  const std::shared_ptr<quorlane::transport::RpcMessageBuffer>& message) {
    try {
        // Exceptions of other types still reach the caller, who gets no sign that a message was
        // dropped.
        transport.sendMessage(message);
    } catch (const quorlane::exceptions::RpcException&) {
        // The connection is gone; its caller ends the call by loss or time-out.
    }
}

}  // namespace message
}  // namespace telsg
