// A Broadcom-like controller on the master side of a pty: answers every H4 command (vendor or
// standard) with a command-complete event, keeps the address written by 0xFC01 and records the opcodes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator/pty/SimPty.h"

namespace controllers {

class FakeBroadcom {
public:
    // The patch file below the working directory, as the installed system has it.
    static constexpr const char* kPatchFile =
        "config/bluetooth/broadcom/BCM89359B1_002.002.014.0102.0121_2dBm.hcd";
    // A patch of two records: 0xFC4C with 3 parameter bytes, 0xFC4E with 1.
    static const std::string& samplePatch();

    FakeBroadcom();
    ~FakeBroadcom();
    FakeBroadcom(const FakeBroadcom&) = delete;
    FakeBroadcom& operator=(const FakeBroadcom&) = delete;

    // Path of the pty's slave side, the controller's UART as the host sees it.
    const std::string& portPath() const { return m_pty.slaveName(); }
    // Links the system path (below TARN_ROOT) to the controller's port.
    bool linkAt(const std::string& systemPath) { return m_pty.linkAt(systemPath); }
    // A silent controller reads commands but never answers.
    void setSilent(bool silent) { m_silent = silent; }
    // Falls silent at the first command of the opcode (that one unanswered).
    void silentFrom(uint16_t opcode) { m_silentFrom = opcode; }
    // Holds its line (stops taking bytes, as flow control does) until releaseLine(): at once, or
    // once it has answered the first command of the opcode.
    void holdLine();
    void holdLineAfter(uint16_t opcode) { m_holdAfter = opcode; }
    void releaseLine();
    // Stops reading, and fills its side of the line up to what the pty's reader holds: what the
    // host writes from then on waits in the line, taken by the pty but not by the controller, as
    // a UART's output waits behind flow control. False when the line did not fill.
    bool stopTaking();
    // Reads on: the opcodes of the commands that waited in the line since stopTaking().
    std::vector<uint16_t> takeWhatWaited();
    // Status and return parameters after it of every later reply to the opcode (default: status 0,
    // no parameters; Read_BD_ADDR returns the address).
    void setReply(uint16_t opcode, uint8_t status, const std::vector<uint8_t>& parms);
    std::vector<uint16_t> opcodes() const;
    std::vector<uint8_t> address() const;  // least significant first, as written

private:
    void run();
    void answer(uint16_t opcode, const std::vector<uint8_t>& parms);

    simpty::Pty m_pty;
    int m_stopFd = -1;
    std::atomic<bool> m_silent{false};
    std::atomic<int> m_silentFrom{-1};
    std::atomic<int> m_holdAfter{-1};
    std::atomic<bool> m_reading{true};
    mutable std::mutex m_mutex;
    std::vector<uint16_t> m_opcodes;
    std::size_t m_stoppedAt = 0;  // commands read when it stopped taking
    std::vector<uint8_t> m_address{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    std::map<uint16_t, std::vector<uint8_t>> m_replies;  // status, then the return parameters
    std::thread m_thread;
};

}  // namespace controllers
