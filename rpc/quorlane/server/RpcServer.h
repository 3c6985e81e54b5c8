#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quorlane/logging/RpcLogLevel.h"
#include "quorlane/protocol/RpcBase.h"
#include "quorlane/utility/RpcUri.h"

namespace quorlane {
class RpcServiceBroker;
namespace transport {
class RpcMessageBuffer;
}
namespace protocol {
class RpcProtocol;
}
namespace server {

// Where peers reach a broker. Holds the broker weakly: work that needs it is skipped once it is gone.
class RpcServer {
public:
    RpcServer(const std::shared_ptr<RpcServiceBroker>& broker, const utility::RpcUri& uri);
    virtual ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    virtual void startServer() = 0;
    virtual void stopServer() = 0;
    virtual void dispatchEvent(int serviceId, int functionId, int target, int level, int sequenceId,
                               protocol::RpcBase* payload) = 0;

    const utility::RpcUri& getUri() const { return uri; }

protected:
    // Logs through the broker's log module when the broker still exists.
    void log(logging::RpcLogLevel::type level, const char* tag, const std::string& text);
    // A new buffer holding one complete event message.
    static std::shared_ptr<transport::RpcMessageBuffer> encodeEvent(protocol::RpcProtocol& protocol,
                                                                    int serviceId, int functionId,
                                                                    int sequenceId,
                                                                    const protocol::RpcBase* payload);

    std::weak_ptr<RpcServiceBroker> broker;
    utility::RpcUri uri;
};

}  // namespace server
}  // namespace quorlane
