#include "quorlane/server/RpcInprocServer.h"

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"

namespace quorlane {
namespace server {

RpcInprocServer::RpcInprocServer(const std::shared_ptr<RpcServiceBroker>& broker,
                                 const std::shared_ptr<boost::asio::io_service>& ioService)
    : RpcServer(broker, utility::RpcUri("inproc://*/")),
      m_transport(std::make_shared<transport::RpcInprocTransport>(
          ioService, std::make_shared<protocol::RpcBinaryProtocol>(0, 0))) {
    uri.host = "*";
    m_transport->addMessageListener(broker);
    m_transport->addEventListener(broker);
    m_transport->open();
}

void RpcInprocServer::dispatchEvent(int serviceId, int functionId, int, int, int sequenceId,
                                    protocol::RpcBase* payload) {
    if (m_transport) {
        m_transport->sendMessage(
            encodeEvent(*m_transport->getProtocol(), serviceId, functionId, sequenceId, payload));
    }
}

}  // namespace server
}  // namespace quorlane
