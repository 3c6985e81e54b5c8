/*
 * Supplies the TCP side of the stream transport: finding an endpoint for the URI's host, setting
 * socket options and naming the peer. A literal address goes straight to beginConnect, while a
 * host name takes an asynchronous lookup whose handler, onResolveDns, carries on or fails the
 * connect. The generation number captured with the lookup ties its result to the attempt that
 * started it.
 */
#include "quorlane/transport/RpcTcpTransport.h"

#include "quorlane/transport/RpcStreamTransportImpl.h"

namespace quorlane {
namespace transport {

// Provides the instantiation that the header's extern template refers to; without it the program
// would not link.
template class RpcStreamTransport<boost::asio::ip::tcp>;

using boost::asio::ip::tcp;

void RpcTcpTransport::startConnectProcess() {
    boost::system::error_code parseError;
    boost::asio::ip::address address = boost::asio::ip::make_address(uri.host, parseError);
    // Armed before the lookup, so the time limit covers resolving as well as connecting.
    armConnectTimeout();
    if (!parseError) {
        beginConnect(tcp::endpoint(address, uri.port));
        return;
    }
    m_state = kResolving;
    if (uri.host.empty() || uri.port == 0) {
        endWithoutAddress();
        return;
    }
    m_resolver = std::make_shared<tcp::resolver>(*ioService);
    auto me = std::static_pointer_cast<RpcTcpTransport>(self());
    uint32_t generation = m_generation;
    m_resolver->async_resolve(
        uri.host, std::to_string(uri.port), tcp::resolver::address_configured,
        [me, generation](const boost::system::error_code& error, const tcp::resolver::results_type& results) {
            me->onResolveDns(error, results, generation);
        });
}

void RpcTcpTransport::onResolveDns(const boost::system::error_code& error,
                                   const tcp::resolver::results_type& results, uint32_t generation) {
    Lock stateLock(m_stateMutex);
    Lock writeLock(m_writeMutex);
    // A cancelled lookup, or a result already queued when the generation moved on, must not touch
    // the present attempt.
    if (generation != m_generation || error == boost::asio::error::operation_aborted) {
        return;
    }
    m_resolver.reset();
    if (error || results.empty()) {
        onConnectFailed();
        return;
    }
    beginConnect(results.begin()->endpoint());
}

void RpcTcpTransport::cancelResolve() {
    if (m_resolver) {
        // The handler still runs after this, normally with operation_aborted, which onResolveDns
        // ignores.
        m_resolver->cancel();
        m_resolver.reset();
    }
}

bool RpcTcpTransport::setProtocolSocketOptions(Socket& socket) {
    boost::system::error_code error;
    socket.set_option(tcp::no_delay(true), error);
    return !error;
}

std::string RpcTcpTransport::getRemoteId() {
    Lock stateLock(m_stateMutex);
    if (m_state != kConnected || !m_socket) {
        return std::string();
    }
    boost::system::error_code error;
    // The peer may be gone while the state still says connected; this overload reports that
    // without throwing.
    tcp::endpoint peer = m_socket->remote_endpoint(error);
    if (error) {
        return std::string();
    }
    return "tcp://" + peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace transport
}  // namespace quorlane
