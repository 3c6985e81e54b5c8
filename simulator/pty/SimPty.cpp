/*
 * Provides a pseudo-terminal pair and, on request, a symbolic link by which other programs find
 * it. open() has to come before linkAt(), which points the link at the slave name stored by
 * open(). close() undoes both and may be repeated, since it resets whatever it releases.
 */
#include "simulator/pty/SimPty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "util/SysPath.h"

namespace simpty {

Pty::~Pty() {
    close();
}

bool Pty::open() {
    close();
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        return false;
    }
    const char* name = ptsname(m_master);
    if (name == nullptr) {
        return false;
    }
    m_slaveName = name;
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        return false;
    }
    termios tio{};
    tcgetattr(m_slave, &tio);
    // Raw mode turns off echo and line editing, so bytes pass unchanged.
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
    return true;
}

bool Pty::linkAt(const std::string& systemPath) {
    m_link = util::sysPath(systemPath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_link).parent_path(), ec);
    // create_symlink() fails on an existing path, so an old link goes first; only the last call's
    // error counts.
    std::filesystem::remove(m_link, ec);
    std::filesystem::create_symlink(m_slaveName, m_link, ec);
    return !ec;
}

void Pty::close() {
    if (!m_link.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_link, ec);
        m_link.clear();
    }
    for (int* fd : {&m_slave, &m_master}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    m_slaveName.clear();
}

}  // namespace simpty
