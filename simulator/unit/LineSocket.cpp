/*
 * Exchanges lines and counted bytes with a Unix stream socket under deadlines. All reads draw on
 * one buffer of received but unconsumed bytes, which is refilled from the socket only when it
 * cannot satisfy the request. Lines and raw bytes can therefore be read in turn without losing
 * what arrived together. Closing or reconnecting empties the buffer.
 */
#include "simulator/unit/LineSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace unitsim {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as waiting without limit.
int remainingMillis(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

LineSocket::~LineSocket() {
    close();
}

bool LineSocket::connect(const std::string& path, Duration deadline) {
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero; one that does not fit fails at once, as trying
    // again could not help.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto end = Clock::now() + deadline;
    while (true) {
        // Each attempt gets a new socket, since the state of one whose connect failed is not
        // specified. The deadline is checked after the attempt, so even a zero deadline tries
        // once.
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return false;
        }
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return true;
        }
        close();
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void LineSocket::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_pending.clear();
}

bool LineSocket::send(const std::string& line, const std::string& end) {
    std::string text = line + end;
    size_t done = 0;
    while (m_fd >= 0 && done < text.size()) {
        // A stream socket may take only part of the text, hence the loop. MSG_NOSIGNAL makes a
        // closed peer an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return m_fd >= 0;
}

// Returns after a single successful read, which may bring half a line or several, so callers check
// the buffer again and loop.
bool LineSocket::fill(Clock::time_point end) {
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, remainingMillis(end));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        m_pending.append(buffer, static_cast<size_t>(n));
        return true;
    }
    return false;
}

std::optional<std::string> LineSocket::readLine(Duration deadline) {
    auto end = Clock::now() + deadline;
    do {
        size_t stop = m_pending.find_first_of("\r\n");
        // Drops line ends left at the front. From "\r\nOK\r\n" this yields "OK" and leaves "\n",
        // which the next call drops here.
        while (stop == 0) {
            m_pending.erase(0, 1);
            stop = m_pending.find_first_of("\r\n");
        }
        if (stop != std::string::npos) {
            std::string line = m_pending.substr(0, stop);
            // Removes just one terminator, so after a head ended by LF alone readBytes() starts at
            // the first payload byte.
            m_pending.erase(0, stop + 1);
            return line;
        }
    } while (fill(end));
    return std::nullopt;
}

std::optional<std::string> LineSocket::readBytes(size_t n, Duration deadline) {
    auto end = Clock::now() + deadline;
    while (m_pending.size() < n) {
        if (!fill(end)) {
            return std::nullopt;
        }
    }
    std::string bytes = m_pending.substr(0, n);
    m_pending.erase(0, n);
    return bytes;
}

std::optional<std::vector<std::string>> LineSocket::readUntil(
    const std::function<bool(const std::string&)>& last, Duration deadline) {
    auto end = Clock::now() + deadline;
    std::vector<std::string> lines;
    // All lines share one deadline. Once it has passed, readLine gets zero and still returns
    // complete lines already buffered.
    while (auto line = readLine(std::chrono::milliseconds(remainingMillis(end)))) {
        lines.push_back(*line);
        if (last(*line)) {
            return lines;
        }
    }
    return std::nullopt;
}

std::optional<std::string> LineSocket::request(const std::string& line, Duration deadline) {
    if (!send(line)) {
        return std::nullopt;
    }
    return readLine(deadline);
}

}  // namespace unitsim
