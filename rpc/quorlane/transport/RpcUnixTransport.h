#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "quorlane/transport/RpcStreamTransport.h"

namespace quorlane {
namespace transport {

extern template class RpcStreamTransport<boost::asio::local::stream_protocol>;

// Length-prefixed messages over a Unix-domain stream socket; the URI's path (mapped through
// util::sysPath) is the socket file. Same framing, limits and reconnection as TCP.
class RpcUnixTransport : public RpcStreamTransport<boost::asio::local::stream_protocol> {
public:
    using RpcStreamTransport<boost::asio::local::stream_protocol>::RpcStreamTransport;

    // Longest socket path the address can hold.
    static constexpr size_t kMaxPathLength = 107;

    // The file-system path of a socket name.
    static std::string socketPath(const std::string& name);
    // ENAMETOOLONG (boost::system::system_error) for a path that does not fit, before anything starts.
    void open() override;
    // Server side: "unix://" + the peer's bound path ("unix://" for an unnamed peer), "" without
    // a socket. Client side: "unix://" + the URI's path.
    std::string getRemoteId() override;

protected:
    void startConnectProcess() override;
};

}  // namespace transport
}  // namespace quorlane
