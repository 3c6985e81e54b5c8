#pragma once

#include "quorlane/transport/RpcTransport.h"

namespace quorlane {
namespace transport {

// Loopback inside the process: every message sent is handed, unframed and uncopied, to this
// transport's own message listener on the io_service. Always connected; level INT32_MAX.
class RpcInprocTransport : public RpcTransport, public std::enable_shared_from_this<RpcInprocTransport> {
public:
    RpcInprocTransport(const std::shared_ptr<boost::asio::io_service>& ioService,
                       const std::shared_ptr<protocol::RpcProtocol>& protocol);

    RpcTransportState::type getState() override { return RpcTransportState::CONNECTED; }
    void open() override {}
    void close() override {}
    void waitForConnection() override {}
    // Sets the buffer's size to its position and posts its delivery; never throws for a message.
    void sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) override;
    std::string getRemoteId() override { return "inproc://*"; }
    void requestTransportStatusUpdate(const std::shared_ptr<RpcTransportEventListener>& listener) override;

    // Delivers one message to the message listener (dropped without one); position back to 16.
    void onReceiveMessage(const std::shared_ptr<RpcMessageBuffer>& buffer);
};

}  // namespace transport
}  // namespace quorlane
