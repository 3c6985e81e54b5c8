/*
 * Supplies the defaults that concrete transports inherit: it keeps the constructor's values and
 * answers the optional operations. The auto-reconnect getters and setters throw until a transport
 * overrides them, so callers holding a base reference must expect the exception.
 */
#include "quorlane/transport/RpcBaseTransport.h"

namespace quorlane {
namespace transport {

using exceptions::RpcErrorCode;
using exceptions::RpcException;

// The flags are tested as bits, so SUBSCRIPTIONS may be combined with others; without it no set is
// allocated and getSubscriptions() returns null.
RpcBaseTransport::RpcBaseTransport(const std::shared_ptr<protocol::RpcProtocol>& protocol, int32_t flags,
                                   int32_t authorizationLevel)
    : m_protocol(protocol),
      m_flags(flags),
      m_authorizationLevel(authorizationLevel),
      m_subscriptions((flags & RpcTransportFlags::SUBSCRIPTIONS) != 0 ? new RpcSubscriptionSet() : nullptr) {}

RpcBaseTransport::~RpcBaseTransport() = default;

int32_t RpcBaseTransport::getAutoReconnectRetries() {
    throw RpcException(RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
}

void RpcBaseTransport::setAutoReconnectRetries(int32_t) {
    throw RpcException(RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
}

int32_t RpcBaseTransport::getAutoReconnectRemainingRetries() {
    throw RpcException(RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
}

uint32_t RpcBaseTransport::getAutoReconnectInterval() {
    throw RpcException(RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
}

void RpcBaseTransport::setAutoReconnectInterval(uint32_t) {
    throw RpcException(RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
}

// Dispatches to the derived class's close(), at once; a transport that must first finish queued
// writes has to override this.
void RpcBaseTransport::shutdown(int32_t) {
    close();
}

}  // namespace transport
}  // namespace quorlane
