/*
 * Binds a Unix-domain stream socket to a file path and removes that file when the server stops;
 * accepting is left to RpcStreamServer, instantiated here for this protocol.
 */
#include "quorlane/server/RpcUnixServer.h"

#include <unistd.h>

#include <cerrno>

#include "quorlane/server/RpcStreamServerImpl.h"

namespace quorlane {
namespace server {

template class RpcStreamServer<boost::asio::local::stream_protocol, transport::RpcUnixTransport>;

using boost::asio::local::stream_protocol;

namespace {

// Turns an error code into an exception naming the failed step; does nothing on success.
void check(const boost::system::error_code& error, const char* what) {
    if (error) {
        throw boost::system::system_error(error, what);
    }
}

}  // namespace

RpcUnixServer::RpcUnixServer(const std::shared_ptr<RpcServiceBroker>& broker,
                             const std::shared_ptr<boost::asio::io_service>& ioService, bool eventsEnabled,
                             int32_t authorisationLevel, const std::string& path)
    : RpcStreamServer(broker, ioService, eventsEnabled, authorisationLevel, "RpcUnixServer") {
    // A file left at the path would make bind fail with "address in use", even if no server
    // listens on it any more.
    std::string file = transport::RpcUnixTransport::socketPath(path);
    ::unlink(file.c_str());
    if (file.size() > transport::RpcUnixTransport::kMaxPathLength) {
        throw boost::system::system_error(
            boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
    }
    stream_protocol::endpoint endpoint(file);
    boost::system::error_code error;
    m_acceptor.open(endpoint.protocol(), error);
    check(error, "open");
    m_acceptor.bind(endpoint, error);
    check(error, "bind");
    m_acceptor.listen(kBacklog, error);
    check(error, "listen");
    uri.scheme = "unix";
    // The path as the caller gave it, not the mapped one; onStopping maps it again.
    uri.path = path;
    m_place = "path: " + path;
}

// Called by stopServer before the connections are closed. Removing the file keeps new clients from
// finding the socket; the result is ignored.
void RpcUnixServer::onStopping() {
    ::unlink(transport::RpcUnixTransport::socketPath(uri.path).c_str());
}

}  // namespace server
}  // namespace quorlane
