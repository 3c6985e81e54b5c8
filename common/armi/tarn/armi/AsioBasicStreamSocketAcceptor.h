#pragma once

#include <memory>
#include "tarn/armi/Flavour.h"

#include "tarn/armi/Acceptor.h"

namespace tarn::armi {

// Listens on an endpoint and hands each accepted client, as a closed
// AsioBasicStreamSocketTransport without listener, to the acceptor's listener.
template <class Protocol>
class AsioBasicStreamSocketAcceptor : public Acceptor {
public:
    using Socket = typename Protocol::socket;
    using AcceptorSocket = typename Protocol::acceptor;
    static constexpr int kBacklog = 128;

    AsioBasicStreamSocketAcceptor(net::io_service& io, const typename Protocol::endpoint& endpoint);
    ~AsioBasicStreamSocketAcceptor() override;
    AsioBasicStreamSocketAcceptor(const AsioBasicStreamSocketAcceptor&) = delete;
    AsioBasicStreamSocketAcceptor& operator=(const AsioBasicStreamSocketAcceptor&) = delete;

    bool isOpen() override;
    // Bind and listen failures throw asio's system_error ("bind", "listen").
    void open() override;
    void close() override;
    virtual void setSocketOptions(AcceptorSocket& acceptor) = 0;

protected:
    // Whether this acceptor's socket is bound to the endpoint (from a successful bind to the close).
    bool isBound() const { return m_bound; }

private:
    void startAccept();
    void handleAccept(const ErrorCode& ec, const std::shared_ptr<Socket>& socket);

    net::io_service& m_io;
    typename Protocol::endpoint m_endpoint;
    AcceptorSocket m_acceptor;
    bool m_bound = false;
    // Expires with the acceptor, so a late accept completion finds it gone.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

extern template class AsioBasicStreamSocketAcceptor<net::local::stream_protocol>;

}  // namespace tarn::armi
