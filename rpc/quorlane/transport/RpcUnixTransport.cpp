/*
 * Supplies the Unix-domain parts of a stream transport: open() rejects an oversized path before
 * the base class begins, each connect attempt, reconnections included, maps and measures the path
 * again, and the remote id comes from the URI or the connected peer.
 */
#include "quorlane/transport/RpcUnixTransport.h"

#include <cerrno>

#include "quorlane/transport/RpcStreamTransportImpl.h"
#include "util/SysPath.h"

namespace quorlane {
namespace transport {

template class RpcStreamTransport<boost::asio::local::stream_protocol>;

using boost::asio::local::stream_protocol;

namespace {

void throwNameTooLong() {
    throw boost::system::system_error(
        boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
}

}  // namespace

std::string RpcUnixTransport::socketPath(const std::string& name) {
    return util::sysPath(name);
}

void RpcUnixTransport::open() {
    if (socketPath(uri.path).size() > kMaxPathLength) {
        throwNameTooLong();
    }
    RpcStreamTransport<stream_protocol>::open();
}

void RpcUnixTransport::startConnectProcess() {
    std::string path = socketPath(uri.path);
    // The timeout is armed before the length check, so endWithoutAddress() runs with it already
    // pending.
    armConnectTimeout();
    if (path.size() > kMaxPathLength) {
        // Only reachable from a reconnection on an I/O thread: end the series, do not throw there.
        endWithoutAddress();
        return;
    }
    beginConnect(stream_protocol::endpoint(path));
}

std::string RpcUnixTransport::getRemoteId() {
    if ((getFlags() & RpcTransportFlags::SERVER_SIDE) == 0) {
        return "unix://" + uri.path;
    }
    Lock stateLock(m_stateMutex);
    if (!m_socket) {
        return std::string();
    }
    boost::system::error_code error;
    stream_protocol::endpoint peer = m_socket->remote_endpoint(error);
    if (error) {
        return std::string();
    }
    std::string path = peer.path();
    // A trailing NUL in the reported peer path is cut, so the id holds just the printable path.
    if (!path.empty() && path.back() == '\0') {
        path.pop_back();
    }
    return "unix://" + path;
}

}  // namespace transport
}  // namespace quorlane
