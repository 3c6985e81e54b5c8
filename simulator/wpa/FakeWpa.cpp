#include "simulator/wpa/FakeWpa.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "util/SysPath.h"

namespace wpasim {

FakeWpa::FakeWpa() : m_path(util::sysPath("/var/run/wpa_supplicant/wlan0")) {
    m_rules["STATUS"] = "wpa_state=DISCONNECTED\n";
    m_rules["SIGNAL_POLL"] = "RSSI=-50\nLINKSPEED=65\n";
    m_rules[""] = "OK\n";
}

FakeWpa::~FakeWpa() {
    stop();
}

bool FakeWpa::start() {
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path());
    ::unlink(m_path.c_str());
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || pipe(m_wake) != 0) {
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void FakeWpa::stop() {
    if (m_thread.joinable()) {
        char c = 0;
        (void)!write(m_wake[1], &c, 1);
        m_thread.join();
    }
    for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    ::unlink(m_path.c_str());
}

void FakeWpa::reply(const std::string& prefix, const std::string& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules[prefix] = answer;
}

void FakeWpa::replyOnce(const std::string& prefix, const std::string& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_once.emplace(prefix, answer);
}

std::vector<std::string> FakeWpa::commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

size_t FakeWpa::count(const std::string& command) const {
    auto all = commands();
    return static_cast<size_t>(std::count(all.begin(), all.end(), command));
}

void FakeWpa::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.clear();
}

bool FakeWpa::waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return done(m_commands); });
}

std::string FakeWpa::answerFor(const std::string& command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.push_back(command);
    m_changed.notify_all();
    auto best = m_once.end();
    for (auto it = m_once.begin(); it != m_once.end(); ++it) {
        if (command.compare(0, it->first.size(), it->first) == 0 &&
            (best == m_once.end() || it->first.size() > best->first.size())) {
            best = it;
        }
    }
    if (best != m_once.end()) {
        std::string answer = best->second;
        m_once.erase(best);
        return answer;
    }
    std::string answer;
    size_t length = 0;
    for (const auto& [prefix, text] : m_rules) {
        if (command.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= length) {
            answer = text;
            length = prefix.size();
        }
    }
    return answer;
}

void FakeWpa::run() {
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        sockaddr_un from{};
        socklen_t fromLength = sizeof(from);
        ssize_t n =
            recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            continue;
        }
        std::string answer = answerFor(std::string(buffer, static_cast<size_t>(n)));
        sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

}  // namespace wpasim
