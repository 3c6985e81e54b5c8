/*
 * Opens a pseudo-terminal with its slave linked at a given path and passes raw bytes through the
 * master end, with a time limit on waiting for input.
 */
#include "simulator/modem/SapPort.h"

#include <poll.h>
#include <unistd.h>

namespace modemsim {

SapPort::SapPort(std::string linkPath) : m_linkPath(std::move(linkPath)) {}

SapPort::~SapPort() {
    stop();
}

bool SapPort::start() {
    return m_pty.open() && m_pty.linkAt(m_linkPath);
}

void SapPort::stop() {
    m_pty.close();
}

void SapPort::send(const std::string& message) {
    ssize_t n = ::write(m_pty.master(), message.data(), message.size());
    (void)n;
}

std::string SapPort::receive(int timeoutMs) {
    pollfd pfd{m_pty.master(), POLLIN, 0};
    // A timeout and a poll error both come back as an empty string.
    if (poll(&pfd, 1, timeoutMs) <= 0) {
        return {};
    }
    char buf[1024];
    ssize_t n = read(m_pty.master(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace modemsim
