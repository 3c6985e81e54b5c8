#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quorlane/protocol/RpcProtocol.h"
#include "quorlane/transport/RpcSubscriptionSet.h"
#include "quorlane/transport/RpcTransportTypes.h"

namespace quorlane {
namespace transport {

// Root of every transport: protocol, capability flags, the peer's authorisation level and,
// with flag SUBSCRIPTIONS, the peer's subscription set.
class RpcBaseTransport {
public:
    RpcBaseTransport(const std::shared_ptr<protocol::RpcProtocol>& protocol, int32_t flags,
                     int32_t authorizationLevel);
    virtual ~RpcBaseTransport();
    RpcBaseTransport(const RpcBaseTransport&) = delete;
    RpcBaseTransport& operator=(const RpcBaseTransport&) = delete;

    virtual RpcTransportState::type getState() = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual void waitForConnection() = 0;
    virtual void sendMessage(const std::shared_ptr<RpcMessageBuffer>& buffer) = 0;
    virtual std::string getRemoteId() = 0;
    // Auto-reconnect settings: E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT unless overridden.
    virtual int32_t getAutoReconnectRetries();
    virtual void setAutoReconnectRetries(int32_t retries);
    virtual int32_t getAutoReconnectRemainingRetries();
    virtual uint32_t getAutoReconnectInterval();
    virtual void setAutoReconnectInterval(uint32_t milliseconds);
    // Closes the transport; the argument is not used here.
    virtual void shutdown(int32_t linger);

    const std::shared_ptr<protocol::RpcProtocol>& getProtocol() const { return m_protocol; }
    int32_t getFlags() const { return m_flags; }
    int32_t getAuthorizationLevel() const { return m_authorizationLevel; }
    // Null unless made with flag SUBSCRIPTIONS.
    RpcSubscriptionSet* getSubscriptions() const { return m_subscriptions.get(); }

private:
    std::shared_ptr<protocol::RpcProtocol> m_protocol;
    const int32_t m_flags;
    const int32_t m_authorizationLevel;
    std::unique_ptr<RpcSubscriptionSet> m_subscriptions;
};

}  // namespace transport
}  // namespace quorlane
