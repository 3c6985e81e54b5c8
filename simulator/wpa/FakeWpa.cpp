/*
 * Answers datagrams on a Unix socket from one worker thread while other threads script the answers
 * and read the record. start() binds and launches run(), which polls the socket and a wake pipe; a
 * datagram goes through answerFor(), then out through sendLocked() or into m_held. Script, record
 * and flags are shared under m_mutex, and a call that changes what the worker should wait for also
 * writes to the pipe, since poll() may be blocking without a timeout.
 */
#include "simulator/wpa/FakeWpa.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "simulator/wpa/WpaRefusal.h"
#include "util/SysPath.h"

namespace wpasim {

FakeWpa::FakeWpa() : m_path(util::sysPath("/var/run/wpa_supplicant/wlan0")) {
    m_rules["STATUS"] = "wpa_state=DISCONNECTED\n";
    m_rules["SIGNAL_POLL"] = "RSSI=-50\nLINKSPEED=65\n";
    m_rules["PING"] = "PONG\n";
    // The empty prefix matches every command, so this rule answers whatever no longer prefix
    // covers; reply("", ...) replaces it.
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
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    {
        // Answers held before a restart are discarded; rules, one-time answers and recorded
        // commands stay.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
        m_reading = true;
        m_holding = false;
        m_held.clear();
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void FakeWpa::stop() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        wake();
        // The join comes before the closing below, since run() uses the descriptors without a
        // lock.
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

void FakeWpa::wake() {
    char c = 0;
    (void)!write(m_wake[1], &c, 1);
}

void FakeWpa::reply(const std::string& prefix, const std::string& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules[prefix] = answer;
}

void FakeWpa::replyOnce(const std::string& prefix, const std::string& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Equal prefixes keep their insertion order in the multimap, so two answers for "PING" are
    // used first in, first out.
    m_once.emplace(prefix, answer);
}

void FakeWpa::dropOnce(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_once.emplace(prefix, std::nullopt);
}

void FakeWpa::holdAnswers(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdFrom = prefix;
}

void FakeWpa::releaseAnswers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdFrom.reset();
    m_holding = false;
    // Sending under the lock keeps the worker from slipping a newer answer in between the held
    // ones.
    for (const auto& held : m_held) {
        sendLocked(held.answer, held.to, held.length);
    }
    m_held.clear();
}

void FakeWpa::stopReading(std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reading = false;
        m_readAgain = std::chrono::steady_clock::now() + limit;
    }
    wake();
}

void FakeWpa::resumeReading() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reading = true;
    }
    wake();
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
    // done runs with m_mutex held, so it must look only at its argument: calling commands() or
    // count() from it would deadlock.
    return m_changed.wait_for(lock, timeout, [&] { return done(m_commands); });
}

// The caller holds m_mutex. One-time entries come first, so they can override even a refusal; then
// wpaRefuses(), then the lasting rules. nullopt means that nothing is sent.
std::optional<std::string> FakeWpa::answerFor(const std::string& datagram) {
    m_commands.push_back(datagram);
    m_changed.notify_all();
    if (datagram.size() > kMaxRequest) {
        return std::nullopt;
    }
    // wpa_supplicant reads the request as a C string.
    const std::string command = datagram.substr(0, datagram.find('\0'));
    auto best = m_once.end();
    for (auto it = m_once.begin(); it != m_once.end(); ++it) {
        if (command.compare(0, it->first.size(), it->first) == 0 &&
            (best == m_once.end() || it->first.size() > best->first.size())) {
            best = it;
        }
    }
    if (best != m_once.end()) {
        std::optional<std::string> answer = best->second;
        m_once.erase(best);
        return answer;
    }
    if (wpaRefuses(command)) {
        return std::string("FAIL\n");
    }
    std::string answer;
    size_t length = 0;
    // With rules "" and "STATUS", the command "STATUS-VERBOSE" takes the second, 6 characters
    // against 0; >= lets the empty prefix match at length 0.
    for (const auto& [prefix, text] : m_rules) {
        if (command.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= length) {
            answer = text;
            length = prefix.size();
        }
    }
    return answer;
}

void FakeWpa::sendLocked(const std::string& answer, const sockaddr_un& to, socklen_t length) {
    // A peer that does not read loses the answer, as with wpa_supplicant.
    sendto(m_fd, answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), length);
}

void FakeWpa::run() {
    // Twice the limit, so that a datagram over 8192 bytes still arrives with a size that
    // answerFor() can tell from one at the limit.
    std::vector<char> buffer(kMaxRequest * 2);
    for (;;) {
        int timeout = -1;
        bool reading = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                return;
            }
            if (!m_reading) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_readAgain - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    m_reading = true;
                } else {
                    // The cap keeps the value within int, and the loop computes the rest anew: a
                    // limit of 150000 ms ends after waits of about 60000, 60000 and 30000.
                    timeout = static_cast<int>(std::min<long long>(left.count(), 60000));
                }
            }
            reading = m_reading;
        }
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
        // While reading is off the socket is left out of the set, as its waiting datagrams would
        // make poll() return at once again and again.
        if (poll(fds, reading ? 2 : 1, timeout) < 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            while (read(m_wake[0], drain, sizeof(drain)) > 0) {
            }
            continue;
        }
        if (!reading || (fds[1].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_un from{};
        socklen_t fromLength = sizeof(from);
        ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            continue;
        }
        // The lock lasts until the answer is sent or held, so a waitFor() that sees the command
        // returns only after that.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string command(buffer.data(), static_cast<size_t>(n));
        std::optional<std::string> answer = answerFor(command);
        // Tested before the answer is looked at, so a command whose reply is dropped still starts
        // the holding.
        if (m_holdFrom && command.compare(0, m_holdFrom->size(), *m_holdFrom) == 0) {
            m_holding = true;
        }
        if (!answer) {
            continue;
        }
        if (m_holding) {
            m_held.push_back(Held{*answer, from, fromLength});
        } else {
            sendLocked(*answer, from, fromLength);
        }
    }
}

}  // namespace wpasim
