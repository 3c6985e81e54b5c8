/*
 * Opens the listening TCP socket and sets keep-alive on accepted connections; accepting itself is
 * left to RpcStreamServer, instantiated here for TCP. The constructor listens through listenOnTcp
 * and records the bound port in the URI and the log text. Later, onAccept calls
 * configureAcceptedSocket before it builds the transport.
 */
#include "quorlane/server/RpcTcpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "quorlane/server/RpcStreamServerImpl.h"

namespace quorlane {
namespace server {

template class RpcStreamServer<boost::asio::ip::tcp, transport::RpcTcpTransport>;

using boost::asio::ip::tcp;
using exceptions::RpcErrorCode;
using exceptions::RpcException;

// Each step runs only while no error is set, so the exception carries the text of the first one
// that failed.
uint16_t listenOnTcp(tcp::acceptor& acceptor, const utility::RpcIPAddress& address, uint16_t port,
                     int backlog) {
    boost::system::error_code error;
    boost::asio::ip::address ip = boost::asio::ip::make_address(address.toString(), error);
    tcp::endpoint endpoint(ip, port);
    if (!error) {
        acceptor.open(endpoint.protocol(), error);
    }
    if (!error) {
        // Lets a restarted server bind while connections of its predecessor are still in
        // TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(backlog, error);
    }
    // Read back from the socket, because for port 0 the system has picked the number.
    if (!error) {
        port = acceptor.local_endpoint(error).port();
    }
    if (error) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        throw RpcException(RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS, error.message());
    }
    return port;
}

RpcTcpServer::RpcTcpServer(const std::shared_ptr<RpcServiceBroker>& broker,
                           const std::shared_ptr<boost::asio::io_service>& ioService, bool eventsEnabled,
                           int32_t authorisationLevel, const utility::RpcIPAddress& address, uint16_t port,
                           uint16_t keepAliveIdle, uint16_t keepAliveInterval, uint8_t keepAliveProbes)
    : RpcStreamServer(broker, ioService, eventsEnabled, authorisationLevel, "RpcTcpServer"),
      m_keepAliveIdle(keepAliveIdle),
      m_keepAliveInterval(keepAliveInterval),
      m_keepAliveProbes(keepAliveProbes) {
    port = listenOnTcp(m_acceptor, address, port, kBacklog);
    uri.scheme = "tcp";
    uri.host = address.toString();
    uri.port = port;
    m_place = "port: " + std::to_string(port);
}

// Runs under the server's m_mutex. A failed option is only logged and the connection is kept. An
// interval of 0 leaves the socket's settings untouched, whatever the idle time.
void RpcTcpServer::configureAcceptedSocket(Socket& socket) {
    if (m_keepAliveInterval == 0) {
        return;
    }
    int fd = socket.native_handle();
    int on = m_keepAliveIdle != 0 ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        error("warningOnAccept(" + m_place + ", error enabling keepalive feature)");
    }
    // An idle time of 1 turns keep-alive on but keeps the system's timing; larger values are set
    // below.
    if (m_keepAliveIdle <= 1) {
        return;
    }
    // Copied to int because these options expect an int, while the fields are narrower. With idle
    // 60, interval 10 and 5 probes, a silent peer is given up after about 60 + 5 * 10 = 110
    // seconds.
    int idle = m_keepAliveIdle;
    int interval = m_keepAliveInterval;
    int probes = m_keepAliveProbes;
    int failures = 0;
    failures += ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ? 1 : 0;
    failures += ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ? 1 : 0;
    failures += ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ? 1 : 0;
    if (failures != 0) {
        error("warningOnAccept(" + m_place + ", error: " + std::to_string(failures) +
              " failures while setting keepalive timing)");
    }
}

}  // namespace server
}  // namespace quorlane
