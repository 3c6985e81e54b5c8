/*
 * Talks to a modem over a non-blocking serial port, from single bytes up to whole AT exchanges.
 * open_serial prepares the descriptor that all other functions take; readByte feeds read_until_lf,
 * which feeds send_at_cmd_wait_result, while writeAll sends the command. Waiting is done with
 * poll, bounded by counts or deadlines, so a silent module cannot hold the caller for good.
 */
#include "tools/radioflash/Serial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tools/radioflash/Output.h"
#include "util/SysPath.h"
#include "util/TimeScale.h"

namespace radioflash {

namespace {

constexpr size_t kMaxLine = 63;
constexpr int kLinePollMs = 5;
// With 5 ms per poll this allows a silent line just under half a second.
constexpr int kLineEmptyPolls = 100;
constexpr std::chrono::seconds kExchangeLimit(10);

}  // namespace

int open_serial(const std::string& port, speed_t speed) {
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting for a carrier.
    int fd = open(util::sysPath(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    termios tty{};
    if (tcgetattr(fd, &tty) != 0) {
        close(fd);
        return -1;
    }
    tty.c_cflag |= CREAD | CLOCAL | CS8 | CRTSCTS;
    tty.c_cflag &= ~(PARENB | CSTOPB);
    // Without line editing, echo and signal characters, bytes arrive as sent, and a 0x03 in the
    // data raises no SIGINT.
    tty.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    tty.c_iflag &= ~(INLCR | ICRNL | IGNCR | IXON | IXOFF | IXANY | ISTRIP | INPCK);
    tty.c_oflag = 0;
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    cfsetispeed(&tty, speed);
    cfsetospeed(&tty, speed);
    // Drops bytes left from earlier use, which could otherwise be read as the reply to the first
    // command.
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool set_serial_port_speed(int fd, speed_t speed) {
    termios tty{};
    if (tcgetattr(fd, &tty) != 0) {
        return false;
    }
    cfsetispeed(&tty, speed);
    cfsetospeed(&tty, speed);
    bool ok = tcsetattr(fd, TCSANOW, &tty) == 0;
    tcflush(fd, TCIOFLUSH);
    return ok;
}

bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLIN);
}

ReadResult readByte(int fd, unsigned char& byte) {
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        return ReadResult::kByte;
    }
    // EAGAIN only means that no byte has arrived yet, so it falls through to kNone.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return ReadResult::kError;
    }
    // A raw port without a minimum count reads 0 bytes when nothing is there, and so does one
    // that was hung up (the device went away): only the latter reports a hang-up.
    pollfd p{fd, POLLIN, 0};
    if (n == 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // A read of 0 bytes sets no errno, so one is supplied for callers that report it.
        errno = EIO;
        return ReadResult::kError;
    }
    return ReadResult::kNone;
}

bool writeAll(int fd, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    auto deadline = util::Clock::now() + std::chrono::seconds(1);
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n > 0) {
            // A write may take only part of the data; the pointer and the remaining length move on
            // together.
            bytes += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (util::Clock::now() >= deadline) {
            return false;
        }
        // Waits at most 10 ms for room, so the deadline is checked again soon even if the port
        // stays full.
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return true;
}

size_t read_until_lf(int fd, std::string& line, util::Clock::time_point deadline) {
    line.clear();
    int emptyPolls = 0;
    // At 63 characters the line is returned as it is, and its remainder comes back as the next
    // line.
    while (line.size() < kMaxLine && util::Clock::now() < deadline) {
        unsigned char c = 0;
        const ReadResult got = readByte(fd, c);
        if (got == ReadResult::kError) {
            break;
        }
        if (got == ReadResult::kNone) {
            // The count runs over the whole line and is not reset by a received byte.
            if (++emptyPolls >= kLineEmptyPolls) {
                break;
            }
            waitReadable(fd, kLinePollMs);
            continue;
        }
        if (c == '\n') {
            // Blank lines are skipped: from "\r\nOK\r\n" the first newline is ignored and "OK" is
            // returned at the second. A result of 0 therefore means silence, an error or the
            // deadline.
            if (!line.empty()) {
                break;
            }
        } else if (c != '\r') {
            line += static_cast<char>(c);
        }
    }
    return line.size();
}

AtResult send_at_cmd_wait_result(int fd, const char* command, std::string* buffer, size_t size) {
    std::string text = command;
    if (!writeAll(fd, text.data(), text.size())) {
        systemError("Can not send command to modem");
        return AtResult::kFailed;
    }
    detail(">> %s", command);
    // One deadline covers all lines of the exchange, so a module that keeps sending other text
    // cannot extend it.
    const auto deadline = util::Clock::now() + util::scaled(kExchangeLimit);
    std::string line;
    while (read_until_lf(fd, line, deadline) > 0) {
        detail("<< %s\n", line.c_str());
        if (line == "OK") {
            return AtResult::kOk;
        }
        if (line == "ERROR") {
            return AtResult::kError;
        }
        // Each further line overwrites the one before. One character is held back as for a C
        // string, so size 16 keeps 15 characters and size 0 keeps none.
        if (buffer != nullptr) {
            *buffer = line.substr(0, size > 0 ? size - 1 : 0);
        }
    }
    return AtResult::kFailed;
}

}  // namespace radioflash
