#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "quorlane/server/RpcStreamServer.h"
#include "quorlane/transport/RpcTcpTransport.h"
#include "quorlane/utility/RpcIPAddress.h"

namespace quorlane {
namespace server {

// Opens, binds (SO_REUSEADDR) and listens; returns the bound port. E_BROKER_CANT_CREATE_SERVER_BAD_ARGS
// with the system's text on failure, the acceptor closed again.
uint16_t listenOnTcp(boost::asio::ip::tcp::acceptor& acceptor, const utility::RpcIPAddress& address,
                     uint16_t port, int backlog);

extern template class RpcStreamServer<boost::asio::ip::tcp, transport::RpcTcpTransport>;

// TCP server; log source "RpcTcpServer", lines with "port: N".
class RpcTcpServer : public RpcStreamServer<boost::asio::ip::tcp, transport::RpcTcpTransport> {
public:
    // Listens at once (SO_REUSEADDR, backlog 128); E_BROKER_CANT_CREATE_SERVER_BAD_ARGS with the
    // system's text when the address is no IP address or open, bind or listen fails. Port 0
    // binds a free port, which the URI then shows. keepAliveIdle != 0 switches keep-alive on.
    RpcTcpServer(const std::shared_ptr<RpcServiceBroker>& broker,
                 const std::shared_ptr<boost::asio::io_service>& ioService, bool eventsEnabled,
                 int32_t authorisationLevel, const utility::RpcIPAddress& address, uint16_t port,
                 uint16_t keepAliveIdle, uint16_t keepAliveInterval, uint8_t keepAliveProbes);

protected:
    void configureAcceptedSocket(Socket& socket) override;

private:
    uint16_t m_keepAliveIdle;
    uint16_t m_keepAliveInterval;
    uint8_t m_keepAliveProbes;
};

}  // namespace server
}  // namespace quorlane
