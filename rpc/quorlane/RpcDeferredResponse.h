#pragma once

#include <cstdint>
#include <memory>

namespace quorlane {
namespace transport {
class RpcBaseTransport;
}

// One received call, kept by a service to answer later; copies share the reply transport.
struct RpcDeferredResponse {
    int32_t serviceId = 0;
    int32_t sequenceId = 0;
    std::shared_ptr<transport::RpcBaseTransport> transport;
};

}  // namespace quorlane
