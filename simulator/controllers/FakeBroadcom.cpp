/*
 * Plays the controller's end of a serial line on a pty: a thread cuts the incoming bytes into
 * commands, records each opcode and answers with a command-complete event. Tests shape the answers
 * through setReply() and can hold the line or stop the reading. The mutex guards the opcodes, the
 * address and the replies, which both the thread and the test use. stopTaking() and
 * takeWhatWaited() belong together: the first fills the line so that further host writes wait, the
 * second reads on and returns the commands that came in between.
 */
#include "simulator/controllers/FakeBroadcom.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "testing/WaitUntil.h"

namespace controllers {

namespace {

// What the pty's reader side holds before its reader takes any (a line discipline's buffer).
constexpr int kLineHolds = 4095;
// Not a Broadcom command: marks the end of what waited in the line.
constexpr uint16_t kMark = 0xFCFF;

// Writes bytes from the host's side of the line.
bool writeAsHost(const std::string& port, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(port.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const bool written =
        fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) {
        close(fd);
    }
    return written;
}

}  // namespace

// Two records, opcode low byte first: 0xFC4C with 3 parameter bytes (1, 2, 3) and 0xFC4E with 1
// (9).
const std::string& FakeBroadcom::samplePatch() {
    static const std::string patch{'\x4C', '\xFC', 3, 1, 2, 3, '\x4E', '\xFC', 1, 9};
    return patch;
}

FakeBroadcom::FakeBroadcom() {
    if (!m_pty.open()) {
        throw std::runtime_error("no pty");
    }
    // Must exist before the thread starts, since run() polls it.
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { run(); });
}

FakeBroadcom::~FakeBroadcom() {
    // The write wakes the thread even from a poll without a timeout; the descriptor is closed only
    // after the join, when nothing polls it.
    uint64_t one = 1;
    (void)!write(m_stopFd, &one, sizeof one);
    m_thread.join();
    close(m_stopFd);
}

std::vector<uint16_t> FakeBroadcom::opcodes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opcodes;
}

std::vector<uint8_t> FakeBroadcom::address() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_address;
}

// Replaces the whole return part of the answer, status first, for this opcode from now on,
// including the address answer() would add for 0x1009.
void FakeBroadcom::setReply(uint16_t opcode, uint8_t status, const std::vector<uint8_t>& parms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& reply = m_replies[opcode];
    reply.assign(1, status);
    reply.insert(reply.end(), parms.begin(), parms.end());
}

void FakeBroadcom::holdLine() {
    // Suspends output on the slave side, which is the host's direction; the controller's own
    // answers are not held by it.
    tcflow(m_pty.slave(), TCOOFF);
}

void FakeBroadcom::releaseLine() {
    tcflow(m_pty.slave(), TCOON);
}

bool FakeBroadcom::stopTaking() {
    // Cleared before the zeros are written: they wake a thread blocked in poll, which then sees
    // the flag and leaves them unread.
    m_reading = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stoppedAt = m_opcodes.size();
    }
    // Zeros, which no command starts with; a little more than the reader holds.
    if (!writeAsHost(portPath(), std::vector<uint8_t>(kLineHolds + 256, 0))) {
        return false;
    }
    return testkit::waitUntil(
        [this] {
            int held = 0;
            return ioctl(m_pty.master(), FIONREAD, &held) == 0 && held >= kLineHolds;
        },
        std::chrono::seconds(5));
}

std::vector<uint16_t> FakeBroadcom::takeWhatWaited() {
    m_reading = true;
    // The mark travels as 01 FF FC 00, a command without parameters. It is queued behind
    // everything that waited, so once its opcode is recorded, the earlier commands are too.
    writeAsHost(portPath(), {0x01, static_cast<uint8_t>(kMark), static_cast<uint8_t>(kMark >> 8), 0});
    testkit::waitUntil(
        [this] {
            const auto ops = opcodes();
            return std::find(ops.begin() + static_cast<std::ptrdiff_t>(m_stoppedAt), ops.end(), kMark) !=
                   ops.end();
        },
        std::chrono::seconds(5));
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto from = m_opcodes.begin() + static_cast<std::ptrdiff_t>(m_stoppedAt);
    // Without a mark after the timeout, find() gives the end and everything recorded since the
    // stop is returned.
    return std::vector<uint16_t>(from, std::find(from, m_opcodes.end(), kMark));
}

void FakeBroadcom::answer(uint16_t opcode, const std::vector<uint8_t>& parms) {
    std::vector<uint8_t> ret{0x00};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_opcodes.push_back(opcode);
        if (opcode == 0xFC01 && parms.size() == 6) {
            m_address = parms;
        }
        if (opcode == 0x1009) {
            ret.insert(ret.end(), m_address.begin(), m_address.end());
        }
        auto it = m_replies.find(opcode);
        if (it != m_replies.end()) {
            ret = it->second;
        }
    }
    // The opcode that starts the silence is itself recorded but not answered, nor is any later
    // one.
    if (opcode == m_silentFrom) {
        m_silent = true;
    }
    if (m_silent) {
        return;
    }
    int holdAfter = opcode;
    // The exchange succeeds for the matching opcode only and resets the value to -1, so the line
    // is held once per request.
    if (m_holdAfter.compare_exchange_strong(holdAfter, -1)) {
        holdLine();  // before the answer, so the host's next write finds the line held
    }
    std::vector<uint8_t> event{
        0x04, 0x0E, 0, 0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    event.insert(event.end(), ret.begin(), ret.end());
    // The length counts what follows the first three bytes. A reset with status 0 gives 04 0E 04
    // 01 03 0C 00: 7 bytes, length 4.
    event[2] = static_cast<uint8_t>(event.size() - 3);
    (void)!write(m_pty.master(), event.data(), event.size());
}

void FakeBroadcom::run() {
    // Kept across reads, because one read may end in the middle of a command.
    std::vector<uint8_t> in;
    for (;;) {
        const bool reading = m_reading;
        pollfd fds[2] = {{m_pty.master(), static_cast<short>(reading ? POLLIN : 0), 0},
                         {m_stopFd, POLLIN, 0}};
        // While not reading, the 5 ms timeout lets the loop notice that m_reading was set again,
        // as nothing else wakes it.
        if (poll(fds, 2, reading ? -1 : 5) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        if (!m_reading || !(fds[0].revents & POLLIN)) {
            // Poll can report a hang-up even when no events are asked for; the pause keeps the
            // loop from spinning then.
            usleep(1000);
            continue;
        }
        uint8_t buffer[512];
        ssize_t n = read(m_pty.master(), buffer, sizeof buffer);
        if (n <= 0) {
            continue;
        }
        in.insert(in.end(), buffer, buffer + n);
        // Commands: 0x01, opcode (2, little-endian), length, parameters.
        while (!in.empty()) {
            // Drops bytes until a command start, which is how the zeros from stopTaking()
            // disappear.
            if (in[0] != 0x01) {
                in.erase(in.begin());
                continue;
            }
            // Waits for the rest: 01 4C FC 03 needs 4 + 3 = 7 bytes. The size test comes first, so
            // in[3] is read only when present.
            if (in.size() < 4 || in.size() < 4u + in[3]) {
                break;
            }
            uint16_t opcode = static_cast<uint16_t>(in[1] | in[2] << 8);
            std::vector<uint8_t> parms(in.begin() + 4, in.begin() + 4 + in[3]);
            in.erase(in.begin(), in.begin() + 4 + in[3]);
            answer(opcode, parms);
        }
    }
}

}  // namespace controllers
