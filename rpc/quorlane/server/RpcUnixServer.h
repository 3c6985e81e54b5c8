#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "quorlane/server/RpcStreamServer.h"
#include "quorlane/transport/RpcUnixTransport.h"

namespace quorlane {
namespace server {

extern template class RpcStreamServer<boost::asio::local::stream_protocol, transport::RpcUnixTransport>;

// Unix-domain stream server on a socket path (mapped through util::sysPath); log source
// "RpcUnixServer", lines with "path: P".
class RpcUnixServer
    : public RpcStreamServer<boost::asio::local::stream_protocol, transport::RpcUnixTransport> {
public:
    // Removes a stale file at the path, then opens, binds and listens. boost::system::system_error:
    // ENAMETOOLONG for a path over 107 bytes, else with context "open", "bind" or "listen".
    RpcUnixServer(const std::shared_ptr<RpcServiceBroker>& broker,
                  const std::shared_ptr<boost::asio::io_service>& ioService, bool eventsEnabled,
                  int32_t authorisationLevel, const std::string& path);

protected:
    // Removes the socket file.
    void onStopping() override;
};

}  // namespace server
}  // namespace quorlane
