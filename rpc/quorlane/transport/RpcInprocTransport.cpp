/*
 * Passes messages back to the same transport's listener through the io_service instead of a
 * socket. sendMessage fixes the message's length and posts it; onReceiveMessage later rewinds the
 * same buffer and calls the listener, so the listener does not run inside the sender's call.
 */
#include "quorlane/transport/RpcInprocTransport.h"

#include <limits>

#include "quorlane/transport/RpcMessageBuffer.h"

namespace quorlane {
namespace transport {

namespace {

utility::RpcUri inprocUri() {
    utility::RpcUri uri;
    uri.scheme = "inproc";
    return uri;
}

}  // namespace

RpcInprocTransport::RpcInprocTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                                       const std::shared_ptr<protocol::RpcProtocol>& protocol)
    : RpcTransport(ioService, protocol, inprocUri(), RpcTransportFlags::NONE,
                   std::numeric_limits<int32_t>::max()) {}

void RpcInprocTransport::sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) {
    if (!buffer) {
        return;
    }
    // Marks the end of the content, since the position is rewound before the listener reads. The
    // buffer is shared, so the sender must not write to it after this call.
    buffer->size = buffer->position;
    // The posted handler owns a reference, which keeps the transport alive until delivery.
    auto me = shared_from_this();
    ioService->post([me, buffer] { me->onReceiveMessage(buffer); });
}

void RpcInprocTransport::onReceiveMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) {
    buffer->position = RpcMessageBuffer::kHeaderRoom;
    std::shared_ptr<RpcTransportMessageListener> listener = getMessageListener();
    if (!listener) {
        return;
    }
    std::shared_ptr<RpcMessageBuffer> message = buffer;
    auto me = shared_from_this();
    listener->messageReceived(me, me, message);
}

void RpcInprocTransport::requestTransportStatusUpdate(
    const std::shared_ptr<RpcTransportEventListener>& listener) {
    if (listener) {
        postStatus(listener, shared_from_this(), RpcTransportState::CONNECTED,
                   RpcTransportStatusChangedFlags::NONE);
    }
}

}  // namespace transport
}  // namespace quorlane
