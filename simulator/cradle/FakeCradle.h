// A simulated handset cradle on a pseudo-terminal linked at the cradle's port path. It reads
// the command frames marlend sends, checks their checksums, answers presence requests with
// "BTHF:PRESENT" (from a chosen request on, or never), and sends any text on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator/pty/SimPty.h"

namespace simcradle {

class FakeCradle {
public:
    // Opens the pty and links it at systemPath (below TARN_ROOT); throws when that fails.
    explicit FakeCradle(const std::string& systemPath);
    ~FakeCradle();
    FakeCradle(const FakeCradle&) = delete;
    FakeCradle& operator=(const FakeCradle&) = delete;

    // The cradle answers the n-th presence request (1 = the first) and every later one;
    // 0 keeps it silent.
    void answerPresenceFrom(unsigned n);
    // Raw bytes toward marlend ("BTHF:PAIRING\n", garbage, ...).
    void send(const std::string& text);

    // Frames received whole, in order, as sent.
    std::vector<std::vector<uint8_t>> frames() const;
    // Frames whose checksum or header did not fit.
    unsigned badFrames() const;
    // Blocks until count frames arrived or the time-out passed.
    bool waitForFrames(std::size_t count, int timeoutMs) const;

private:
    void run();
    void take(uint8_t byte);

    simpty::Pty m_pty;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_answerFrom{0};
    unsigned m_presenceRequests = 0;
    std::vector<uint8_t> m_partial;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::vector<uint8_t>> m_frames;
    unsigned m_badFrames = 0;
    std::thread m_thread;
};

}  // namespace simcradle
