/*
 * Hands out client transports, sharing one per server id through the broker's table. A known id
 * only raises the usage count; otherwise a transport is created for the URI scheme, entered,
 * connected to the broker as listener and opened. The whole path runs under
 * m_clientTransportsMutex, so concurrent requests for one server wait and then share the result.
 */
#include "quorlane/RpcTransportBuilder.h"

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcTcpTransport.h"
#include "quorlane/transport/RpcUdpTransport.h"
#include "quorlane/transport/RpcUnixTransport.h"
#include "quorlane/transport/RpcWebSocketTransport.h"

namespace quorlane {

using exceptions::RpcErrorCode;
using exceptions::RpcException;

namespace {

std::shared_ptr<transport::RpcTransport> makeTransport(
    const std::shared_ptr<boost::asio::io_service>& ioService, const utility::RpcUri& uri) {
    bool network = uri.scheme == "tcp" || uri.scheme == "udp" || uri.scheme == "ws";
    // Only what the scheme needs is checked: a port for tcp, udp and ws, a path for unix.
    if ((network && uri.port == 0) || (uri.scheme == "unix" && uri.path.empty())) {
        throw RpcException(RpcErrorCode::E_TRANSPORT_BAD_ARGS);
    }
    auto protocol = protocol::RpcBinaryProtocolFactory().getProtocol();
    if (uri.scheme == "tcp") {
        return std::make_shared<transport::RpcTcpTransport>(ioService, protocol, uri);
    }
    if (uri.scheme == "ws") {
        return std::make_shared<transport::RpcWebSocketTransport>(ioService, protocol, uri);
    }
    if (uri.scheme == "udp") {
        return std::make_shared<transport::RpcUdpTransport>(ioService, protocol, uri);
    }
    if (uri.scheme == "unix") {
        return std::make_shared<transport::RpcUnixTransport>(ioService, protocol, uri);
    }
    // An unknown scheme gives null, not an exception, and getTransport passes that on.
    return nullptr;
}

}  // namespace

std::shared_ptr<transport::RpcTransport> RpcTransportBuilder::getTransport(
    std::shared_ptr<RpcServiceBroker> broker, utility::RpcUri& uri) {
    std::string key = uri.createServerID();
    boost::lock_guard<boost::mutex> guard(broker->m_clientTransportsMutex);
    auto it = broker->m_clientTransports.find(key);
    if (it != broker->m_clientTransports.end()) {
        // Each successful request counts as one use, so two requests for the same id leave the
        // count at 2.
        ++it->second->usageCount;
        return it->second;
    }
    std::shared_ptr<boost::asio::io_service> ioService = broker->getMinUsedIoService();
    if (!ioService) {
        return nullptr;
    }
    std::shared_ptr<transport::RpcTransport> transport = makeTransport(ioService, uri);
    if (!transport) {
        return nullptr;
    }
    transport->usageCount = 1;
    broker->m_clientTransports[key] = transport;
    // Listeners are attached before open() so that nothing arriving during opening is missed.
    transport->addMessageListener(broker);
    transport->addEventListener(broker);
    try {
        transport->open();
    } catch (...) {
        // A failed open is fully undone, so the next request builds a new transport instead of
        // finding this one.
        broker->m_clientTransports.erase(key);
        transport->removeEventListeners();
        transport->removeMessageListener();
        throw;
    }
    return transport;
}

}  // namespace quorlane
