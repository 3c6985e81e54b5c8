#pragma once

#include <memory>

#include "quorlane/transport/RpcTransport.h"
#include "quorlane/utility/RpcUri.h"

namespace quorlane {

class RpcServiceBroker;

// Creates and shares client transports by the server id of their URI.
class RpcTransportBuilder {
public:
    // The shared transport under uri.createServerID() (usage count + 1), else a new one
    // ("tcp", "ws", "udp", "unix") registered with count 1, the broker as listener, opened. Port 0 or an
    // empty Unix path: E_TRANSPORT_BAD_ARGS. Other schemes: empty. A failing open is undone and rethrown.
    static std::shared_ptr<transport::RpcTransport> getTransport(std::shared_ptr<RpcServiceBroker> broker,
                                                                 utility::RpcUri& uri);
};

}  // namespace quorlane
