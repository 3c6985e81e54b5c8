#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "quorlane/transport/RpcStreamTransport.h"

namespace quorlane {
namespace transport {

extern template class RpcStreamTransport<boost::asio::ip::tcp>;

// Length-prefixed messages over TCP. Client side from a "tcp" URI: resolves the host (first
// address only), connects with a 5 s time-out and reconnects; server side around an accepted socket.
class RpcTcpTransport : public RpcStreamTransport<boost::asio::ip::tcp> {
public:
    using RpcStreamTransport<boost::asio::ip::tcp>::RpcStreamTransport;

    // "tcp://address:port" of the connected peer, else "".
    std::string getRemoteId() override;

protected:
    void startConnectProcess() override;
    bool setProtocolSocketOptions(Socket& socket) override;
    void cancelResolve() override;

private:
    void onResolveDns(const boost::system::error_code& error,
                      const boost::asio::ip::tcp::resolver::results_type& results, uint32_t generation);

    std::shared_ptr<boost::asio::ip::tcp::resolver> m_resolver;
};

}  // namespace transport
}  // namespace quorlane
