#include "tarn/armi/AsioBasicStreamSocketTransport.h"

#include <algorithm>
#include <cerrno>

#include "debug/OSW_debug.h"

namespace tarn::armi {

template <class Protocol>
AsioBasicStreamSocketTransport<Protocol>::AsioBasicStreamSocketTransport(std::shared_ptr<Socket> socket)
    : m_socket(std::move(socket)) {}

template <class Protocol>
AsioBasicStreamSocketTransport<Protocol>::~AsioBasicStreamSocketTransport() {
    if (m_state == kOpen) {
        close();
    }
    if (m_listener != nullptr) {
        m_listener->onDelete(*this);
    }
}

template <class Protocol>
bool AsioBasicStreamSocketTransport<Protocol>::isOpen() {
    return m_state == kOpen;
}

template <class Protocol>
bool AsioBasicStreamSocketTransport<Protocol>::open() {
    OSW_ASSERT(m_listener != nullptr);
    m_state = kOpen;
    setSocketOptions(*m_socket);
    startReceive();
    m_listener->onConnected(*this);
    return true;
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::close() {
    if (m_state == kOpen) {
        // Cancels the pending operations; the descriptor closes with the last owner of the socket.
        m_socket->cancel();
        m_state = kClosed;
    }
    m_receiveOverflow.clear();
    m_output.clear();
    m_sendBuffer.reset();
    if (m_listener != nullptr) {
        m_listener->onDisconnected(*this);
    }
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::setSocketOptions(Socket& socket) {
    (void)socket;
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::startReceive() {
    auto self = this->shared_from_this();
    m_socket->async_receive(net::buffer(m_receiveBuffer.fillPtr(), m_receiveBuffer.free()),
                            [self](const ErrorCode& ec, std::size_t n) { self->handleReceive(ec, n); });
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::handleReceive(const ErrorCode& ec,
                                                             std::size_t bytesTransferred) {
    if (ec == net::error::eof) {
        close();
        return;
    }
    if (ec == net::error::operation_aborted && m_state == kClosed) {
        close();
        return;
    }
    if (ec) {
        if (m_listener != nullptr) {
            m_listener->onConnectionError(*this, ec);
        }
        close();
        return;
    }
    if (m_state == kClosed) {
        // Completed before a close() could cancel it: the connection is over, drop the bytes.
        close();
        return;
    }
    OSW_ASSERT(m_listener != nullptr);
    OSW_ASSERT(m_receiveBuffer.free() >= bytesTransferred);
    m_receiveBuffer.commit(bytesTransferred);
    if (m_receiveOverflow.empty()) {
        deliver(static_cast<uint32_t>(m_receiveBuffer.unread()));
        if (m_state == kOpen && m_receiveBuffer.free() <= kOverflowThreshold) {
            m_receiveOverflow.insert(m_receiveOverflow.end(), m_receiveBuffer.readPtr(),
                                     m_receiveBuffer.readPtr() + m_receiveBuffer.unread());
            m_receiveBuffer.reset();
        }
    } else {
        m_receiveOverflow.insert(m_receiveOverflow.end(), m_receiveBuffer.readPtr(),
                                 m_receiveBuffer.readPtr() + m_receiveBuffer.unread());
        m_receiveBuffer.reset();
        deliver(static_cast<uint32_t>(m_receiveOverflow.size()));
        OSW_ASSERT(m_receiveBuffer.free() > 0);
    }
    // A listener that closed the transport ends the reception.
    if (m_state == kOpen) {
        startReceive();
    }
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::deliver(uint32_t available) {
    try {
        m_listener->onIncomingData(*this, available);
    } catch (const ProtocolError& e) {
        // The peer broke the framing: end this connection only.
        OSW_debugError("armi::Transport: protocol error, closing connection: %s", e.what());
        if (m_listener != nullptr) {
            m_listener->onConnectionError(*this, wireError(EPROTO));
        }
        close();
    }
}

template <class Protocol>
uint32_t AsioBasicStreamSocketTransport<Protocol>::read(uint8_t* dst, uint32_t count) {
    if (m_receiveOverflow.empty()) {
        if (m_receiveBuffer.unread() < count) {
            return 0;
        }
        std::copy_n(m_receiveBuffer.readPtr(), count, dst);
        m_receiveBuffer.consume(count);
        return count;
    }
    if (m_receiveOverflow.size() < count) {
        return 0;
    }
    std::copy_n(m_receiveOverflow.begin(), count, dst);
    m_receiveOverflow.erase(m_receiveOverflow.begin(), m_receiveOverflow.begin() + count);
    return count;
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::write(const uint8_t* src, uint32_t count) {
    OSW_ASSERT(m_listener != nullptr);
    if (!m_output.empty()) {
        m_output.insert(m_output.end(), src, src + count);
        return;
    }
    bool idle = m_sendBuffer.empty();
    if (count > m_sendBuffer.free()) {
        m_output.insert(m_output.end(), src, src + count);
    } else {
        m_sendBuffer.append(src, count);
    }
    if (idle) {
        writeAsync();
    }
}

template <class Protocol>
bool AsioBasicStreamSocketTransport<Protocol>::hasPendingOutput() {
    return m_state == kOpen && (!m_output.empty() || !m_sendBuffer.empty());
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::writeAsync() {
    if (!m_output.empty() && m_sendBuffer.free() > 0) {
        std::size_t n = std::min(m_sendBuffer.free(), m_output.size());
        std::copy_n(m_output.begin(), n, m_sendBuffer.fillPtr());
        m_sendBuffer.commit(n);
        m_output.erase(m_output.begin(), m_output.begin() + n);
    }
    OSW_ASSERT(!(m_output.empty() && m_sendBuffer.empty()));
    auto self = this->shared_from_this();
    net::async_write(*m_socket, net::buffer(m_sendBuffer.readPtr(), m_sendBuffer.unread()),
                     [self](const ErrorCode& ec, std::size_t n) { self->handleWrite(ec, n); });
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::handleWrite(const ErrorCode& ec,
                                                           std::size_t bytesTransferred) {
    if (ec) {
        close();
        if (m_listener != nullptr) {
            m_listener->onConnectionError(*this, ec);
        }
        return;
    }
    if (m_state == kClosed) {
        // close() already discarded what was left to send.
        return;
    }
    m_sendBuffer.consume(bytesTransferred);
    if (!m_output.empty() || !m_sendBuffer.empty()) {
        writeAsync();
    }
}

template class AsioBasicStreamSocketTransport<net::local::stream_protocol>;

}  // namespace tarn::armi
