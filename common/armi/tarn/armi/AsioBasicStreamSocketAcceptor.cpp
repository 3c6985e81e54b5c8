/*
 * Runs the accept loop of a listening stream socket. open() prepares the socket and starts one
 * asynchronous accept; its completion wraps the connected socket in a transport, hands that to the
 * listener and starts the next accept. The loop ends once the acceptor is closed or destroyed.
 */
#include "tarn/armi/AsioBasicStreamSocketAcceptor.h"

#include "tarn/armi/AsioBasicStreamSocketTransport.h"

namespace tarn::armi {

template <class Protocol>
AsioBasicStreamSocketAcceptor<Protocol>::AsioBasicStreamSocketAcceptor(
    net::io_service& io, const typename Protocol::endpoint& endpoint)
    : m_io(io), m_endpoint(endpoint), m_acceptor(io) {}

template <class Protocol>
AsioBasicStreamSocketAcceptor<Protocol>::~AsioBasicStreamSocketAcceptor() {
    if (m_acceptor.is_open()) {
        ErrorCode ignored;
        m_acceptor.close(ignored);
    }
    if (m_listener != nullptr) {
        m_listener->onDelete(*this);
    }
}

template <class Protocol>
bool AsioBasicStreamSocketAcceptor<Protocol>::isOpen() {
    return m_acceptor.is_open();
}

template <class Protocol>
void AsioBasicStreamSocketAcceptor<Protocol>::open() {
    if (!m_acceptor.is_open()) {
        ErrorCode ec;
        m_acceptor.open(m_endpoint.protocol(), ec);
        if (ec) {
            if (m_listener != nullptr) {
                m_listener->onAcceptError(ec);
            }
            return;
        }
        setSocketOptions(m_acceptor);
        m_acceptor.bind(m_endpoint);
        // Set only after bind returned: if bind throws, isBound() stays false, and a derived class
        // does not remove a socket file it never created.
        m_bound = true;
        m_acceptor.listen(kBacklog);
    }
    startAccept();
}

template <class Protocol>
void AsioBasicStreamSocketAcceptor<Protocol>::close() {
    if (m_acceptor.is_open()) {
        m_bound = false;
        m_acceptor.close();
    }
}

template <class Protocol>
void AsioBasicStreamSocketAcceptor<Protocol>::startAccept() {
    // Each accept gets its own socket, because the transport made from it keeps it.
    auto socket = std::make_shared<Socket>(m_io);
    std::weak_ptr<char> alive = m_alive;
    m_acceptor.async_accept(*socket, [this, socket, alive](const ErrorCode& ec) {
        // The handler does not keep the acceptor alive, so this test must precede any use of this.
        if (!alive.expired()) {
            handleAccept(ec, socket);
        }
    });
}

template <class Protocol>
void AsioBasicStreamSocketAcceptor<Protocol>::handleAccept(const ErrorCode& ec,
                                                           const std::shared_ptr<Socket>& socket) {
    if (!ec) {
        std::shared_ptr<Transport> transport =
            std::make_shared<AsioBasicStreamSocketTransport<Protocol>>(socket);
        if (m_listener != nullptr) {
            m_listener->onClientAccepted(transport);
        }
        // The listener may have closed the acceptor during the callback.
        if (m_acceptor.is_open()) {
            startAccept();
        }
        return;
    }
    if (m_acceptor.is_open()) {
        if (m_listener != nullptr) {
            m_listener->onAcceptError(ec);
        }
        startAccept();
        return;
    }
    // After close() the pending accept completes as aborted, which is expected and not reported.
    if (ec != net::error::operation_aborted && m_listener != nullptr) {
        m_listener->onAcceptError(ec);
    }
}

template class AsioBasicStreamSocketAcceptor<net::local::stream_protocol>;

}  // namespace tarn::armi
