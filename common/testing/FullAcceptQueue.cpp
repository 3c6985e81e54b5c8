/*
 * Fills the accept queue of its own listening Unix-domain socket by connecting to it until a
 * connect fails, and keeps those client sockets open until destruction. full() is true only if
 * that last connect failed with EAGAIN; a failure at an earlier step ends the constructor and
 * leaves it false.
 */
#include "testing/FullAcceptQueue.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/TestRoot.h"

namespace testkit {

FullAcceptQueue::FullAcceptQueue(const std::string& systemPath) : m_path(prepare(systemPath)) {
    ::unlink(m_path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
    const auto* name = reinterpret_cast<const sockaddr*>(&address);
    m_listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listening < 0 || ::bind(m_listening, name, sizeof(address)) != 0 || ::listen(m_listening, 0) != 0) {
        return;
    }
    // A backlog of 0 takes one connection; the next is refused.
    for (;;) {
        // Non-blocking, since a blocking connect() to the full queue would wait here for good.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        if (::connect(fd, name, sizeof(address)) != 0) {
            // Read before close(), which may change errno.
            m_full = errno == EAGAIN;
            ::close(fd);
            return;
        }
        m_queued.push_back(fd);
    }
}

FullAcceptQueue::~FullAcceptQueue() {
    for (int fd : m_queued) {
        ::close(fd);
    }
    if (m_listening >= 0) {
        ::close(m_listening);
        ::unlink(m_path.c_str());
    }
}

void FullAcceptQueue::drain() const {
    // The listening socket is non-blocking, so accept() fails once nothing waits, and the loop
    // ends.
    for (int fd; (fd = ::accept(m_listening, nullptr, nullptr)) >= 0;) {
        ::close(fd);
    }
}

}  // namespace testkit
