/*
 * Plays the cradle's end of a pseudo-terminal, with a background thread that cuts the incoming
 * bytes into frames. The constructor opens the pty and starts run(), which polls the master and
 * hands each byte to take(). take() collects a frame, checks it, files or counts it, and answers a
 * presence request through send(). The mutex guards the frame list and the bad-frame count, which
 * callers read from their own threads, while the partial frame and the request count belong to the
 * reading thread alone.
 */
#include "simulator/cradle/FakeCradle.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace simcradle {

namespace {

// Frame length by header base (bits 4 and 5 hold the counter); 0 for an unknown header.
std::size_t frameLength(uint8_t header) {
    // The mask drops the counter bits, so 0x89, 0x99 and 0xB9 all count as 0x89 with 4 bytes.
    switch (header & 0xCF) {
        case 0x09:
            return 10;
        case 0x49:
            return 8;
        case 0x89:
            return 4;
        case 0x8D:
            return 5;
        default:
            return 0;
    }
}

bool checksumFits(const std::vector<uint8_t>& frame) {
    // Adds big-endian 16-bit words, an odd last byte padded with zero: 89 00 76 ff gives 0x8900 +
    // 0x76FF = 0xFFFF and fits.
    uint32_t sum = 0;
    for (std::size_t i = 0; i < frame.size(); i += 2) {
        sum += (static_cast<uint32_t>(frame[i]) << 8) | (i + 1 < frame.size() ? frame[i + 1] : 0);
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF;  // a correct checksum makes the one's complement sum all ones
}

}  // namespace

FakeCradle::FakeCradle(const std::string& systemPath) {
    if (!m_pty.open() || !m_pty.linkAt(systemPath)) {
        throw std::runtime_error("fake cradle: no pseudo-terminal at " + systemPath);
    }
    m_thread = std::thread([this] { run(); });
}

FakeCradle::~FakeCradle() {
    // The 20 ms poll time-out lets the thread notice the flag; it must be joined before the pty
    // closes under it.
    m_stop = true;
    m_thread.join();
    m_pty.close();
}

void FakeCradle::answerPresenceFrom(unsigned n) {
    m_answerFrom = n;
}

void FakeCradle::send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_pty.master(), text.data() + done, text.size() - done);
        if (n <= 0) {
            throw std::runtime_error("fake cradle: write failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::vector<uint8_t>> FakeCradle::frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

unsigned FakeCradle::badFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_badFrames;
}

bool FakeCradle::waitForFrames(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_frames.size() >= count; });
}

void FakeCradle::run() {
    while (!m_stop) {
        pollfd pfd{m_pty.master(), POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) {
            continue;
        }
        uint8_t buffer[64];
        const ssize_t n = ::read(m_pty.master(), buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) {
            take(buffer[i]);
        }
    }
}

void FakeCradle::take(uint8_t byte) {
    // Between frames an unknown byte is dropped and counted alone, so reading resumes at the next
    // known header.
    if (m_partial.empty() && frameLength(byte) == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_badFrames;
        return;
    }
    m_partial.push_back(byte);
    if (m_partial.size() < frameLength(m_partial[0])) {
        return;
    }
    std::vector<uint8_t> frame;
    // The swap also empties m_partial, ready for the next header.
    frame.swap(m_partial);
    const bool fits = checksumFits(frame) && frame[1] == 0;
    const bool presence = (frame[0] & 0xCF) == 0x89;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fits) {
            m_frames.push_back(frame);
        } else {
            ++m_badFrames;
        }
    }
    m_changed.notify_all();
    if (fits && presence) {
        ++m_presenceRequests;
        const unsigned from = m_answerFrom;
        if (from != 0 && m_presenceRequests >= from) {
            send("BTHF:PRESENT\n");
        }
    }
}

}  // namespace simcradle
