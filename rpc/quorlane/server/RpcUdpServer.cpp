/*
 * Runs a single UDP transport between startServer and stopServer and sends events through it when
 * it is multicast. Incoming messages go from the transport straight to the broker, which is
 * registered as its listener. m_mutex guards the transport pointer and the stopped flag, which
 * change together: the pointer is set exactly while the server is not stopped.
 */
#include "quorlane/server/RpcUdpServer.h"

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcMessageBuffer.h"

namespace quorlane {
namespace server {

namespace {

utility::RpcUri udpUri(const utility::RpcIPAddress& address, uint16_t port) {
    utility::RpcUri uri;
    uri.scheme = "udp";
    uri.host = address.toString();
    uri.port = port;
    return uri;
}

}  // namespace

RpcUdpServer::RpcUdpServer(const std::shared_ptr<RpcServiceBroker>& broker,
                           const utility::RpcIPAddress& address, uint16_t port)
    : RpcServer(broker, udpUri(address, port)),
      m_protocol(std::make_shared<protocol::RpcBinaryProtocol>(0, 0)),
      m_address(address),
      m_multicast(address.isMulticastAddress()),
      m_stopped(true) {}

RpcUdpServer::~RpcUdpServer() {
    stopServer();
}

// Does nothing when the broker is gone or the server already runs.
void RpcUdpServer::startServer() {
    std::shared_ptr<RpcServiceBroker> owner = broker.lock();
    if (!owner) {
        return;
    }
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!m_stopped) {
        return;
    }
    auto transport = std::make_shared<transport::RpcUdpTransport>(owner->getMinUsedIoService(), m_protocol,
                                                                  uri, m_address);
    // Registered before the open, so that no message arrives without a listener. If open throws,
    // the members are still unchanged and the server can be started again.
    transport->addMessageListener(owner);
    transport->open();
    // The transport may report multicast even where the address did not; once true, the flag stays
    // true over later restarts.
    m_multicast = m_multicast || (transport->getFlags() & transport::RpcTransportFlags::MULTICAST) != 0;
    m_transport = transport;
    m_stopped = false;
}

// The transport is taken out under the lock but closed outside it, so other callers are not held
// up by the close. A repeated call returns early, which lets the destructor call this after an
// explicit stop.
void RpcUdpServer::stopServer() {
    std::shared_ptr<transport::RpcUdpTransport> transport;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        transport = std::move(m_transport);
        m_stopped = true;
    }
    transport->removeMessageListener();
    transport->close();
}

std::shared_ptr<transport::RpcUdpTransport> RpcUdpServer::getTransport() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_transport;
}

void RpcUdpServer::dispatchEvent(int serviceId, int functionId, int, int, int sequenceId,
                                 protocol::RpcBase* payload) {
    std::shared_ptr<transport::RpcUdpTransport> transport;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (!m_multicast || m_stopped) {
            return;
        }
        // The copy keeps the transport alive if stopServer runs at the same moment; an
        // RpcException from sending on it is then swallowed below.
        transport = m_transport;
    }
    try {
        transport->sendMessage(encodeEvent(*m_protocol, serviceId, functionId, sequenceId, payload));
    } catch (const exceptions::RpcException&) {
        // Events are best effort.
    }
}

}  // namespace server
}  // namespace quorlane
