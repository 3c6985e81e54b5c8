#include "tarn/armi/AsioLocalSocketClientTransport.h"

#include <sys/socket.h>

#include <cerrno>

#include "debug/OSW_debug.h"
#include "util/SysPath.h"

namespace tarn::armi {

namespace {

// Connects without waiting: a Unix-domain connect is made at once or refused, EAGAIN while the
// server's accept queue is full (a server that accepts nothing), where a blocking one would wait
// until the server accepts.
ErrorCode connectNow(net::local::stream_protocol::socket& socket,
                     const net::local::stream_protocol::endpoint& endpoint) {
    ErrorCode ec;
    if (!socket.is_open()) {
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            return ec;
        }
    }
    socket.non_blocking(true, ec);
    if (ec) {
        return ec;
    }
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        return wireError(errno);
    }
    return ec;
}

}  // namespace

void AsioLocalSocketClientTransport::RedirectListener::onConnectionError(Transport& t, const ErrorCode& ec) {
    (void)t;
    if (m_l != nullptr) {
        m_l->onConnectionError(m_self, ec);
    }
}

void AsioLocalSocketClientTransport::RedirectListener::onConnected(Transport& t) {
    (void)t;
    if (m_l != nullptr) {
        m_l->onConnected(m_self);
    }
}

void AsioLocalSocketClientTransport::RedirectListener::onDisconnected(Transport& t) {
    (void)t;
    if (m_l != nullptr) {
        m_l->onDisconnected(m_self);
    }
}

uint32_t AsioLocalSocketClientTransport::RedirectListener::onIncomingData(Transport& t, uint32_t available) {
    (void)t;
    OSW_ASSERT(m_l != nullptr);
    return m_l->onIncomingData(m_self, available);
}

void AsioLocalSocketClientTransport::RedirectListener::onDelete(Transport& t) {
    (void)t;
    if (m_l != nullptr) {
        m_l->onDelete(m_self);
    }
}

AsioLocalSocketClientTransport::AsioLocalSocketClientTransport(net::io_service& io, const std::string& path)
    : m_redirect(*this, m_listener), m_io(io), m_path(path) {
    newInner();
}

AsioLocalSocketClientTransport::~AsioLocalSocketClientTransport() {
    m_inner->m_listener = nullptr;
    // Pending completions may keep the inner transport alive; end its reception now.
    if (m_inner->isOpen()) {
        m_inner->close();
    }
}

void AsioLocalSocketClientTransport::newInner() {
    if (m_inner) {
        m_inner->m_listener = nullptr;
    }
    m_inner = std::make_shared<AsioLocalSocketTransport>(
        std::make_shared<net::local::stream_protocol::socket>(m_io));
    m_inner->m_listener = &m_redirect;
    m_innerUsed = false;
}

bool AsioLocalSocketClientTransport::isOpen() {
    return m_inner->isOpen();
}

bool AsioLocalSocketClientTransport::open() {
    // Throws asio's system_error (name too long) for a path that does not fit a socket address.
    net::local::stream_protocol::endpoint endpoint(util::sysPath(m_path));
    if (m_innerUsed && !m_inner->isOpen()) {
        newInner();
    }
    ErrorCode ec = connectNow(m_inner->socket(), endpoint);
    if (ec) {
        OSW_ASSERT(m_listener != nullptr);
        m_listener->onConnectionError(*this, ec);
        return false;
    }
    m_innerUsed = true;
    return m_inner->open();
}

void AsioLocalSocketClientTransport::close() {
    m_inner->close();
}

uint32_t AsioLocalSocketClientTransport::read(uint8_t* dst, uint32_t count) {
    return m_inner->read(dst, count);
}

void AsioLocalSocketClientTransport::write(const uint8_t* src, uint32_t count) {
    m_inner->write(src, count);
}

}  // namespace tarn::armi
