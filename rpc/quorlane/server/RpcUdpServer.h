#pragma once

#include <boost/thread/mutex.hpp>
#include <memory>

#include "quorlane/server/RpcServer.h"
#include "quorlane/transport/RpcUdpTransport.h"
#include "quorlane/utility/RpcIPAddress.h"

namespace quorlane {
namespace server {

// UDP server: one server-side RpcUdpTransport while started. On a unicast address it serves
// requests (answers go back to each sender); on a multicast group it only sends events there.
class RpcUdpServer : public RpcServer, public std::enable_shared_from_this<RpcUdpServer> {
public:
    RpcUdpServer(const std::shared_ptr<RpcServiceBroker>& broker, const utility::RpcIPAddress& address,
                 uint16_t port);
    ~RpcUdpServer() override;

    // Opens the transport (exceptions of its open reach the caller).
    void startServer() override;
    void stopServer() override;
    // Multicast only: the event once to the group; level and target are not looked at.
    void dispatchEvent(int serviceId, int functionId, int target, int level, int sequenceId,
                       protocol::RpcBase* payload) override;

    bool isMulticast() const { return m_multicast; }
    // The running transport, or null.
    std::shared_ptr<transport::RpcUdpTransport> getTransport();

private:
    std::shared_ptr<protocol::RpcProtocol> m_protocol;
    std::shared_ptr<transport::RpcUdpTransport> m_transport;
    utility::RpcIPAddress m_address;
    bool m_multicast;
    bool m_stopped;
    boost::mutex m_mutex;
};

}  // namespace server
}  // namespace quorlane
