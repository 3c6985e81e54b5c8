#include "nad/src/test/FakeSapDataServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "testing/TestRoot.h"

namespace nadtest {

FakeSapDataServer::FakeSapDataServer() : m_path(testkit::prepare("/tmp/PhoneService_SapDataServer")) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof(addr.sun_path)) {
        return;
    }
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", m_path.c_str());
    unlink(m_path.c_str());
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener >= 0 && (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
                            listen(m_listener, 1) != 0)) {
        close(m_listener);
        m_listener = -1;
    }
}

FakeSapDataServer::~FakeSapDataServer() {
    stop();
}

bool FakeSapDataServer::readable(int fd, std::chrono::milliseconds patience) const {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, static_cast<int>(patience.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool FakeSapDataServer::accept(std::chrono::milliseconds patience) {
    dropClient();
    if (m_listener < 0 || !readable(m_listener, patience)) {
        return false;
    }
    m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    return m_client >= 0;
}

bool FakeSapDataServer::send(const std::string& message) {
    return m_client >= 0 && ::send(m_client, message.data(), message.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(message.size());
}

std::string FakeSapDataServer::receive(std::chrono::milliseconds patience) {
    if (m_client < 0 || !readable(m_client, patience)) {
        return {};
    }
    char buffer[1024];
    ssize_t n = read(m_client, buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool FakeSapDataServer::waitClientClosed(std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (m_client >= 0 && std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (!readable(m_client, left)) {
            continue;
        }
        char byte;
        if (read(m_client, &byte, 1) == 0) {
            return true;
        }
    }
    return false;
}

void FakeSapDataServer::dropClient() {
    if (m_client >= 0) {
        close(m_client);
        m_client = -1;
    }
}

void FakeSapDataServer::stop() {
    dropClient();
    if (m_listener >= 0) {
        close(m_listener);
        m_listener = -1;
        unlink(m_path.c_str());
    }
}

}  // namespace nadtest
