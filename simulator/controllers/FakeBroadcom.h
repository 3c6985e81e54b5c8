// A Broadcom-like controller on the master side of a pty: answers every H4 command (vendor or
// standard) with a command-complete event, keeps the address written by 0xFC01 and records the opcodes.
#pragma once

#include <atomic>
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
    mutable std::mutex m_mutex;
    std::vector<uint16_t> m_opcodes;
    std::vector<uint8_t> m_address{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    std::map<uint16_t, std::vector<uint8_t>> m_replies;  // status, then the return parameters
    std::thread m_thread;
};

}  // namespace controllers
