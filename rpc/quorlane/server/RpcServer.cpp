#include "quorlane/server/RpcServer.h"

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/protocol/RpcProtocol.h"
#include "quorlane/transport/RpcMessageBuffer.h"

namespace quorlane {
namespace server {

RpcServer::RpcServer(const std::shared_ptr<RpcServiceBroker>& broker, const utility::RpcUri& uri)
    : broker(broker), uri(uri) {}

RpcServer::~RpcServer() = default;

void RpcServer::log(logging::RpcLogLevel::type level, const char* tag, const std::string& text) {
    if (auto owner = broker.lock()) {
        owner->getLogModule().logString(level, tag, text);
    }
}

std::shared_ptr<transport::RpcMessageBuffer> RpcServer::encodeEvent(protocol::RpcProtocol& protocol,
                                                                    int serviceId, int functionId,
                                                                    int sequenceId,
                                                                    const protocol::RpcBase* payload) {
    auto buffer = std::make_shared<transport::RpcMessageBuffer>();
    protocol::RpcMessageHeader header;
    header.serviceId = serviceId;
    header.functionId = functionId;
    header.messageType = protocol::RpcMessageType::EVENT;
    header.sequenceId = sequenceId;
    protocol.writeMessageBegin(*buffer, header);
    if (payload != nullptr) {
        payload->write(*buffer, &protocol);
    }
    protocol.writeMessageEnd(*buffer);
    return buffer;
}

}  // namespace server
}  // namespace quorlane
