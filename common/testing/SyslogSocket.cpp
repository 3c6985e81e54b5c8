/*
 * Binds a datagram socket when constructed, drains its queue in take() and removes it when
 * destroyed; a failed setup leaves m_fd at -1.
 */
#include "testing/SyslogSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "testing/TestRoot.h"

namespace testkit {

// The unlink comes first: bind() fails on a path that exists.
SyslogSocket::SyslogSocket() : m_path(prepare("/dev/log")) {
    ::unlink(m_path.c_str());
    // Non-blocking, so that take() ends on an empty queue instead of waiting.
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

SyslogSocket::~SyslogSocket() {
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
}

std::vector<std::string> SyslogSocket::take() {
    std::vector<std::string> messages;
    char buffer[4096];
    ssize_t n;
    // An empty datagram (n == 0) is kept as an empty message.
    while (m_fd >= 0 && (n = ::recv(m_fd, buffer, sizeof buffer, 0)) >= 0) {
        messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    return messages;
}

}  // namespace testkit
