/*
 * Listens on a TCP port for WebSocket clients, using the same listenOnTcp as the plain TCP server;
 * accepting is left to RpcStreamServer, instantiated here for the WebSocket transport.
 */
#include "quorlane/server/RpcWebSocketServer.h"

#include "quorlane/server/RpcStreamServerImpl.h"
#include "quorlane/server/RpcTcpServer.h"

namespace quorlane {
namespace server {

template class RpcStreamServer<boost::asio::ip::tcp, transport::RpcWebSocketTransport>;

RpcWebSocketServer::RpcWebSocketServer(const std::shared_ptr<RpcServiceBroker>& broker,
                                       const std::shared_ptr<boost::asio::io_service>& ioService,
                                       bool eventsEnabled, int32_t authorisationLevel,
                                       const utility::RpcIPAddress& address, uint16_t port)
    : RpcStreamServer(broker, ioService, eventsEnabled, authorisationLevel, "RpcWebSocketServer") {
    port = listenOnTcp(m_acceptor, address, port, kBacklog);
    uri.scheme = "ws";
    // The URI shows a wildcard host, although the socket is bound to the given address only.
    uri.host = "*";
    uri.port = port;
    m_place = "port: " + std::to_string(port);
}

}  // namespace server
}  // namespace quorlane
