/*
 * Runs a small TCP server that plays one end of a WCC connection for its caller. A background
 * thread polls the listener or the one current client, cuts the incoming bytes into "PASS" frames
 * and stores them. The caller's methods share the client descriptor, the counters and the frame
 * list with that thread under one mutex, and the waits sleep on a condition variable it notifies.
 * A pipe carries single letters that interrupt its poll, to stop it or make it look at the state
 * again.
 */
#include "simulator/wcc/FakeWccPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace wccsim {

FakeWccPeer::FakeWccPeer(const std::string& address, uint16_t port) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(m_listen, 4) != 0) {
        ::close(m_listen);
        throw std::runtime_error("WCC peer cannot listen on " + address);
    }
    // With port 0 the kernel picks a free port, so the real number is read back from the bound
    // socket.
    socklen_t len = sizeof(sa);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listen);
        throw std::runtime_error("WCC peer: no pipe");
    }
    m_thread = std::thread([this] { run(); });
}

// The thread must be joined before the descriptors are closed, because run() still polls and reads
// them until it sees the 's'.
FakeWccPeer::~FakeWccPeer() {
    char stop = 's';
    (void)!::write(m_wake[1], &stop, 1);
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::close(m_listen);
    if (m_client >= 0) {
        ::close(m_client);
    }
}

void FakeWccPeer::run() {
    std::string pending;
    for (;;) {
        int client;
        bool reading;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            client = m_client;
            reading = m_reading;
        }
        // The listener is polled only while there is no client, so a second connection waits in
        // the backlog. With reading paused only the pipe is polled, and the client's bytes stay in
        // the socket.
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {client >= 0 ? client : m_listen, POLLIN, 0}};
        if (::poll(fds, client >= 0 && !reading ? 1 : 2, -1) < 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            char c;
            if (::read(m_wake[0], &c, 1) == 1 && c == 's') {
                return;
            }
            continue;  // the connection changed
        }
        if (fds[1].revents == 0) {
            continue;
        }
        if (client < 0) {
            int accepted = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_client = accepted;
                ++m_connections;
                // Half a frame left by the former connection must not be joined to the first bytes
                // of this one.
                pending.clear();
                m_changed.notify_all();
            }
            continue;
        }
        char buffer[256];
        ssize_t got = ::read(client, buffer, sizeof(buffer));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (got <= 0) {
            if (m_client == client) {
                ::close(m_client);
                m_client = -1;
            }
        } else {
            pending.append(buffer, static_cast<size_t>(got));
            for (ReceivedFrame& frame : parse(pending)) {
                frame.connection = m_connections;
                m_frames.push_back(frame);
            }
        }
        m_changed.notify_all();
    }
}

// A frame is "PASS", a length byte, a type byte and the payload; the length counts the type too.
// For "PASS" 02 01 05 the length is 2, the type 1, the payload the single byte 05, and 5 + 2 = 7
// bytes are removed. An incomplete frame stays in rest for the next call.
std::vector<ReceivedFrame> FakeWccPeer::parse(std::string& rest) {
    std::vector<ReceivedFrame> out;
    for (;;) {
        auto marker = rest.find("PASS");
        if (marker == std::string::npos) {
            // The last three bytes may begin a marker split between two reads: of "xxPAS" the
            // "PAS" is kept.
            rest.erase(0, rest.size() > 3 ? rest.size() - 3 : 0);
            return out;
        }
        rest.erase(0, marker);
        if (rest.size() < 6) {
            return out;
        }
        size_t length = static_cast<uint8_t>(rest[4]);
        if (length == 0) {
            // Dropping the "P" moves the search past this marker, which would otherwise be found
            // again forever.
            rest.erase(0, 1);
            continue;
        }
        if (rest.size() < 5 + length) {
            return out;
        }
        ReceivedFrame frame;
        frame.type = static_cast<uint8_t>(rest[5]);
        frame.payload = rest.substr(6, length - 1);
        out.push_back(frame);
        rest.erase(0, 5 + length);
    }
}

std::string FakeWccPeer::describe(const ReceivedFrame& frame) {
    std::string text = std::to_string(frame.type) + " ";
    char hex[3];
    for (char c : frame.payload) {
        // The cast keeps bytes from 0x80 up from being sign-extended to more than two digits.
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<uint8_t>(c));
        text += hex;
    }
    return text;
}

int FakeWccPeer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool FakeWccPeer::connected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_client >= 0;
}

int FakeWccPeer::connectionFd() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_client;
}

bool FakeWccPeer::waitForConnections(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A client that has already gone does not satisfy the wait, even when the count is reached.
    return m_changed.wait_for(lock, timeout, [&] { return m_connections >= count && m_client >= 0; });
}

std::vector<ReceivedFrame> FakeWccPeer::frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

bool FakeWccPeer::waitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
}

void FakeWccPeer::clearFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
}

std::string FakeWccPeer::request(uint8_t value) {
    // The explicit size 6 covers the four letters, length 2 and type 1; value is the one payload
    // byte.
    return std::string("PASS\x02\x01", 6) + static_cast<char>(value);
}

bool FakeWccPeer::sendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_client < 0) {
        return false;
    }
    return ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void FakeWccPeer::setReading(bool on) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reading = on;
    }
    char wake = 'w';
    (void)!::write(m_wake[1], &wake, 1);
}

// Only shuts the connection down; run() then reads its end, closes the descriptor and resets
// m_client. While reading is paused, that waits for setReading(true).
void FakeWccPeer::drop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_client >= 0) {
            ::shutdown(m_client, SHUT_RDWR);
        }
    }
    char wake = 'w';
    (void)!::write(m_wake[1], &wake, 1);
}

}  // namespace wccsim
