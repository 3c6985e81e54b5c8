#include "tarn/armi/AsioBasicStreamSocketTransport.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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
        // Closing the descriptor ends the pending operations (they complete as aborted) and
        // shows the peer the end of the stream now, not when the last owner lets go.
        ErrorCode ignored;
        m_socket->close(ignored);
        m_state = kClosed;
    }
    m_receiveOverflow.clear();
    m_overflowRoom = 0;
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
std::array<net::mutable_buffer, 2> AsioBasicStreamSocketTransport<Protocol>::receiveRoom() {
    if (m_receiveOverflow.empty()) {
        m_overflowRoom = 0;
        return {net::buffer(m_receiveBuffer.fillPtr(), m_receiveBuffer.free()), net::mutable_buffer()};
    }
    // A long message is on its way: receive into the overflow as well as the fixed buffer,
    // growing the room with the message so that it arrives in few receives.
    uint8_t* room = m_receiveOverflow.tail(std::max(m_receiveOverflow.size(), 4 * kBufferSize));
    m_overflowRoom = m_receiveOverflow.room();
    return {net::buffer(room, m_overflowRoom),
            net::buffer(m_receiveBuffer.fillPtr(), m_receiveBuffer.free())};
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::startReceive() {
    auto self = this->shared_from_this();
    m_socket->async_receive(receiveRoom(), detail::makeAllocatingHandler(
                                               m_receiveMemory, [self](const ErrorCode& ec, std::size_t n) {
                                                   self->handleReceive(ec, n);
                                               }));
}

template <class Protocol>
std::size_t AsioBasicStreamSocketTransport<Protocol>::receiveNow() {
    std::array<net::mutable_buffer, 2> room = receiveRoom();
    std::array<iovec, 2> parts{iovec{room[0].data(), room[0].size()}, iovec{room[1].data(), room[1].size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t received = ::recvmsg(m_socket->native_handle(), &message, MSG_DONTWAIT);
    // Nothing there, the end of the stream or an error: the asynchronous receive finds it.
    return received > 0 ? static_cast<std::size_t>(received) : 0;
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
    m_sendAtOnce = true;
    for (int more = 0;; ++more) {
        bool filled = bytesTransferred == m_overflowRoom + m_receiveBuffer.free();
        take(bytesTransferred);
        // A listener that closed the transport ends the reception.
        if (m_state != kOpen) {
            return;
        }
        // A receive that filled all its room left more behind: read on in this handler.
        if (!filled || more == kDirectReceives || m_listener == nullptr) {
            break;
        }
        bytesTransferred = receiveNow();
        if (bytesTransferred == 0) {
            break;
        }
    }
    startReceive();
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::take(std::size_t bytesTransferred) {
    std::size_t intoOverflow = std::min(bytesTransferred, m_overflowRoom);
    m_overflowRoom = 0;
    m_receiveOverflow.commit(intoOverflow);
    bytesTransferred -= intoOverflow;
    OSW_ASSERT(m_receiveBuffer.free() >= bytesTransferred);
    m_receiveBuffer.commit(bytesTransferred);
    if (m_receiveOverflow.empty()) {
        deliver(static_cast<uint32_t>(m_receiveBuffer.unread()));
        if (m_state == kOpen && m_receiveBuffer.free() <= kOverflowThreshold) {
            m_receiveOverflow.append(m_receiveBuffer.readPtr(), m_receiveBuffer.unread());
            m_receiveBuffer.reset();
        }
    } else {
        m_receiveOverflow.append(m_receiveBuffer.readPtr(), m_receiveBuffer.unread());
        m_receiveBuffer.reset();
        deliver(static_cast<uint32_t>(m_receiveOverflow.size()));
        OSW_ASSERT(m_receiveBuffer.free() > 0);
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
    std::memcpy(dst, m_receiveOverflow.data(), count);
    m_receiveOverflow.consume(count);
    return count;
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::write(const uint8_t* src, uint32_t count) {
    OSW_ASSERT(m_listener != nullptr);
    if (m_state != kOpen || m_overflowed) {
        // The connection is over: its socket is closed, the bytes are lost as at a close.
        return;
    }
    std::size_t waiting = pendingOutput();
    if (waiting > 0 && count > kMaxPendingOutput - std::min(waiting, kMaxPendingOutput)) {
        overflow(waiting, count);
        return;
    }
    if (!m_output.empty()) {
        m_output.append(src, count);
        return;
    }
    bool idle = m_sendBuffer.empty() && m_sending.empty() && !m_flushPosted;
    if (count > m_sendBuffer.free()) {
        m_output.append(src, count);
    } else {
        m_sendBuffer.append(src, count);
    }
    if (!idle) {
        return;
    }
    if (m_sendAtOnce) {
        m_sendAtOnce = false;
        writeAsync();
    } else {
        postFlush();
    }
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::postFlush() {
    m_flushPosted = true;
    auto self = this->shared_from_this();
    net::post(m_socket->get_executor(), detail::makeAllocatingHandler(m_writeMemory, [self] {
                  self->m_flushPosted = false;
                  self->m_sendAtOnce = true;
                  if (self->m_state == kOpen && self->m_sending.empty() &&
                      !(self->m_sendBuffer.empty() && self->m_output.empty())) {
                      self->writeAsync();
                  }
              }));
}

template <class Protocol>
std::size_t AsioBasicStreamSocketTransport<Protocol>::pendingOutput() const {
    return m_sendBuffer.unread() + m_sending.size() + m_output.size();
}

// Ends the connection as a lost one, but on the loop: the caller of write (a proxy sending a call,
// a service broadcasting to its clients) goes on as if the bytes had left, and its calls complete
// with the others when the transport reports.
template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::overflow(std::size_t waiting, uint32_t count) {
    OSW_debugError(
        "armi::Transport: peer takes too little, %zu bytes waiting and %u more beyond the bound of "
        "%zu, closing connection",
        waiting, static_cast<unsigned>(count), kMaxPendingOutput);
    m_overflowed = true;
    auto self = this->shared_from_this();
    net::post(m_socket->get_executor(), [self] {
        self->close();
        if (self->m_listener != nullptr) {
            self->m_listener->onConnectionError(*self, wireError(ENOBUFS));
        }
    });
}

template <class Protocol>
bool AsioBasicStreamSocketTransport<Protocol>::hasPendingOutput() {
    return m_state == kOpen && (!m_output.empty() || !m_sendBuffer.empty() || !m_sending.empty());
}

template <class Protocol>
bool AsioBasicStreamSocketTransport<Protocol>::sendNow() {
    std::array<iovec, 2> parts{iovec{const_cast<uint8_t*>(m_sendBuffer.readPtr()), m_sendBuffer.unread()},
                               iovec{const_cast<uint8_t*>(m_output.data()), m_output.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t sent = ::sendmsg(m_socket->native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) {
        // Would block, or an error that the asynchronous write reports.
        return false;
    }
    std::size_t fromBuffer = std::min(static_cast<std::size_t>(sent), m_sendBuffer.unread());
    m_sendBuffer.consume(fromBuffer);
    m_output.consume(static_cast<std::size_t>(sent) - fromBuffer);
    return m_sendBuffer.empty() && m_output.empty();
}

// Everything that waits goes out at once as far as the socket takes it; the rest in one
// gathered asynchronous write: the send buffer's bytes, then those of m_output (taken over
// whole, so that later writes append elsewhere).
template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::writeAsync() {
    OSW_ASSERT(!(m_output.empty() && m_sendBuffer.empty()));
    if (sendNow()) {
        return;
    }
    m_sendingFromBuffer = m_sendBuffer.unread();
    m_sending.clear();
    m_sending.swap(m_output);
    std::array<net::const_buffer, 2> buffers{net::buffer(m_sendBuffer.readPtr(), m_sendingFromBuffer),
                                             net::buffer(m_sending.data(), m_sending.size())};
    auto self = this->shared_from_this();
    net::async_write(*m_socket, buffers,
                     detail::makeAllocatingHandler(m_writeMemory, [self](const ErrorCode& ec, std::size_t n) {
                         self->handleWrite(ec, n);
                     }));
}

template <class Protocol>
void AsioBasicStreamSocketTransport<Protocol>::handleWrite(const ErrorCode& ec,
                                                           std::size_t bytesTransferred) {
    (void)bytesTransferred;
    std::size_t fromBuffer = m_sendingFromBuffer;
    m_sendingFromBuffer = 0;
    m_sending.clear();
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
    m_sendBuffer.consume(fromBuffer);
    if (!m_output.empty() || !m_sendBuffer.empty()) {
        writeAsync();
    }
}

template class AsioBasicStreamSocketTransport<net::local::stream_protocol>;

}  // namespace tarn::armi
