// A CSR BlueCore-like controller on the master side of a pty, speaking BCSP: link establishment,
// acknowledgements of reliable packets in both directions (a reliable packet the host has not
// acknowledged is sent again after kRetransmitMs), HCI Read Local Version, BCCMD PS-key writes (stored) and
// the warm reset. Frames in either direction can be dropped or corrupted on demand. After the warm
// reset it speaks H4 when PS key 0x01F9 chose that host interface (3), answering every command
// with a command-complete event, until a BCSP frame starts again.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bluesdk-linux/bcsp.h"
#include "simulator/pty/SimPty.h"

namespace controllers {

class FakeCsr {
public:
    enum class Direction { FromHost, ToHost };
    enum class Fault { Drop, Corrupt, Duplicate };
    // Time (scaled) after which unacknowledged reliable packets are sent again.
    static constexpr uint64_t kRetransmitMs = 250;

    FakeCsr();
    ~FakeCsr();
    FakeCsr(const FakeCsr&) = delete;
    FakeCsr& operator=(const FakeCsr&) = delete;

    const std::string& portPath() const { return m_pty.slaveName(); }
    // Links the system path (below TARN_ROOT) to the chip's port.
    bool linkAt(const std::string& systemPath) { return m_pty.linkAt(systemPath); }

    void setRevision(uint16_t revision) { m_revision = revision; }
    // A key the chip refuses (status 1 in its answer).
    void refuseKey(uint16_t key);
    // Answers link establishment with SYNC RESP only, never CONF RESP.
    void setNoConfResp(bool on) { m_noConfResp = on; }
    // Answers no command (HCI or BCCMD) but sends an HCI event of its own (a hardware error) every
    // kBabbleMs (scaled) instead; link establishment goes on as before.
    static constexpr uint64_t kBabbleMs = 20;
    void setBabbling(bool on) { m_babbling = on; }
    // The n-th frame (1-based, counted from now) of that direction on that channel suffers the fault.
    void failFrame(Direction direction, uint8_t channel, unsigned nth, Fault fault);
    // Every frame of channels 2 and 5, both directions, is lost with this probability.
    void setLossRate(double rate, unsigned seed);

    // What the chip saw, in order: "SYNC", "CONF", "HCI 1001", "PS 0001", "RESET", ...
    std::vector<std::string> steps() const;
    std::map<uint16_t, std::vector<uint16_t>> psKeys() const;
    // Decoded frames the host sent (before any fault).
    std::vector<std::vector<uint8_t>> hostFrames() const;
    unsigned duplicates() const { return m_duplicates; }
    // HCI opcodes received over H4 after the warm reset.
    std::vector<uint16_t> h4Opcodes() const;
    unsigned badFrames() const { return m_badFrames; }
    // Reliable packets sent again for want of an acknowledgement.
    unsigned retransmits() const { return m_retransmits; }
    // Host acknowledgement numbers that acknowledge a packet never sent.
    unsigned badAcks() const { return m_badAcks; }
    // Reliable packets the host has not acknowledged yet.
    std::size_t unacknowledged() const { return m_unackedCount; }
    // Bytes on the line in each direction since construction.
    std::size_t bytesFromHost() const { return m_bytesIn; }
    std::size_t bytesToHost() const { return m_bytesOut; }

private:
    struct Plan {
        Direction direction;
        uint8_t channel;
        unsigned nth;
        Fault fault;
    };

    void run();
    void onFrame(const uint8_t* frame, std::size_t n);
    void onLink(const uint8_t* payload, std::size_t n);
    void onHci(const std::vector<uint8_t>& payload);
    void onBccmd(const std::vector<uint8_t>& payload);
    struct Sent {
        uint8_t seq;
        uint8_t channel;
        std::vector<uint8_t> payload;
    };

    void send(bool reliable, uint8_t channel, const std::vector<uint8_t>& payload);
    void transmit(const BcspHeader& header, const std::vector<uint8_t>& payload);
    // The host's acknowledgement number: the sequence number it awaits next.
    void onAck(uint8_t ack);
    // Sends every unacknowledged packet again when its time has come; the poll timeout until then.
    int retransmitDue();
    // Sends the babble when its time has come; the poll timeout until then (or `timeout` when sooner).
    int babbleDue(int timeout);
    // The fault that applies to this frame, if any.
    bool faultFor(Direction direction, uint8_t channel, Fault& fault);
    void step(const std::string& text);
    void onH4(const uint8_t* bytes, std::size_t n);

    simpty::Pty m_pty;
    int m_stopFd = -1;
    std::atomic<uint16_t> m_revision{0x1A2B};
    std::atomic<bool> m_noConfResp{false};
    std::atomic<bool> m_babbling{false};
    mutable std::mutex m_mutex;
    std::vector<Plan> m_plans;
    std::map<std::pair<int, uint8_t>, unsigned> m_counts;
    double m_lossRate = 0;
    std::mt19937 m_random;
    std::vector<std::string> m_steps;
    std::map<uint16_t, std::vector<uint16_t>> m_keys;
    std::vector<uint16_t> m_refused;
    std::vector<std::vector<uint8_t>> m_hostFrames;
    std::atomic<unsigned> m_duplicates{0};
    std::atomic<unsigned> m_badFrames{0};
    std::atomic<std::size_t> m_bytesIn{0};
    std::atomic<std::size_t> m_bytesOut{0};
    std::atomic<unsigned> m_retransmits{0};
    std::atomic<unsigned> m_badAcks{0};
    std::atomic<std::size_t> m_unackedCount{0};
    std::vector<uint16_t> m_h4Opcodes;
    // Stream state, chip thread only.
    bool m_h4 = false;
    std::vector<uint8_t> m_h4Input;
    uint8_t m_txSeq = 0;
    uint8_t m_rxExpected = 0;
    std::deque<Sent> m_unacked;  // oldest first
    uint64_t m_resendAt = 0;     // tarn_time_now_ms of the next retransmission
    uint64_t m_babbleAt = 0;     // tarn_time_now_ms of the next babble
    std::thread m_thread;
};

}  // namespace controllers
