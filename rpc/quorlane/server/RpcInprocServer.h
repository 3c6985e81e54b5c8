#pragma once

#include <boost/asio/io_service.hpp>

#include "quorlane/server/RpcServer.h"
#include "quorlane/transport/RpcInprocTransport.h"

namespace quorlane {
namespace server {

// The in-process server: one loopback transport with the broker as message and event listener;
// its level (INT32_MAX) passes every check; events go through it without selection.
class RpcInprocServer : public RpcServer {
public:
    RpcInprocServer(const std::shared_ptr<RpcServiceBroker>& broker,
                    const std::shared_ptr<boost::asio::io_service>& ioService);

    void startServer() override {}
    void stopServer() override {}
    void dispatchEvent(int serviceId, int functionId, int target, int level, int sequenceId,
                       protocol::RpcBase* payload) override;

    const std::shared_ptr<transport::RpcInprocTransport>& getTransport() const { return m_transport; }

private:
    std::shared_ptr<transport::RpcInprocTransport> m_transport;
};

}  // namespace server
}  // namespace quorlane
