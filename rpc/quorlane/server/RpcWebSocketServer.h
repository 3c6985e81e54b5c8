#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "quorlane/server/RpcStreamServer.h"
#include "quorlane/transport/RpcWebSocketTransport.h"
#include "quorlane/utility/RpcIPAddress.h"

namespace quorlane {
namespace server {

extern template class RpcStreamServer<boost::asio::ip::tcp, transport::RpcWebSocketTransport>;

// WebSocket server; log source "RpcWebSocketServer", lines with "port: N". Each accepted socket
// becomes a server-side RpcWebSocketTransport that answers the opening handshake; events reach
// only connections whose handshake has completed.
class RpcWebSocketServer : public RpcStreamServer<boost::asio::ip::tcp, transport::RpcWebSocketTransport> {
public:
    // Listens at once; E_BROKER_CANT_CREATE_SERVER_BAD_ARGS with the system's text on failure.
    // Port 0 binds a free port, which the URI then shows.
    RpcWebSocketServer(const std::shared_ptr<RpcServiceBroker>& broker,
                       const std::shared_ptr<boost::asio::io_service>& ioService, bool eventsEnabled,
                       int32_t authorisationLevel, const utility::RpcIPAddress& address, uint16_t port);
};

}  // namespace server
}  // namespace quorlane
