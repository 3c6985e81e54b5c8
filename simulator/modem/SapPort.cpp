#include "SapPort.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "SysPath.h"

namespace modemsim {

SapPort::SapPort(std::string linkPath) : m_linkPath(std::move(linkPath)) {}

SapPort::~SapPort() {
    stop();
}

bool SapPort::start() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        return false;
    }
    const char* slaveName = ptsname(m_master);
    if (slaveName == nullptr || (m_slave = open(slaveName, O_RDWR | O_NOCTTY)) < 0) {
        return false;
    }
    termios tio{};
    tcgetattr(m_slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
    m_link = util::sysPath(m_linkPath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_link).parent_path(), ec);
    std::filesystem::remove(m_link, ec);
    std::filesystem::create_symlink(slaveName, m_link, ec);
    return !ec;
}

void SapPort::stop() {
    if (!m_link.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_link, ec);
        m_link.clear();
    }
    for (int* fd : {&m_slave, &m_master}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void SapPort::send(const std::string& message) {
    ssize_t n = ::write(m_master, message.data(), message.size());
    (void)n;
}

std::string SapPort::receive(int timeoutMs) {
    pollfd pfd{m_master, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) {
        return {};
    }
    char buf[1024];
    ssize_t n = read(m_master, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace modemsim
