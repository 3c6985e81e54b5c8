// The simulated vehicle-side processor: speaks the rpmsg frame on the master side of a raw
// pseudo-terminal whose slave stands at the device path (below TARN_ROOT). It records the frames
// it receives (the latest kKept of them) and sends requests and settings when asked. A reset request of the
// unit (message 3) pulls the unit's reset line once; the unit's next start, a signal read on the reader
// thread, arms it again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "icc/src/RpmsgFrame.h"
#include "simulator/pty/SimPty.h"

namespace vehiclesim {

using icc::RpmsgFrame;
using Payload = std::vector<uint8_t>;

class VehicleSim {
public:
    static constexpr std::chrono::milliseconds kPatience{std::chrono::seconds(20)};
    // Frames kept for received() and the waits; older ones are forgotten.
    static constexpr size_t kKept = 1024;

    VehicleSim() = default;
    ~VehicleSim();
    VehicleSim(const VehicleSim&) = delete;
    VehicleSim& operator=(const VehicleSim&) = delete;

    // Opens the pseudo-terminal, links it at the system path and starts recording. powerOn, when
    // given, is a signalfd (its signal blocked in every thread) that the caller keeps open: each
    // signal read from it is the unit's start after a reset.
    bool start(const std::string& devicePath = "/dev/rpmsg0", int powerOn = -1);
    void stop();

    // Sends a message with the next seq of its own; returns that seq, or nothing when the device
    // had no room for the whole frame within kPatience (on the time seam's clock; at once for a
    // frame larger than the device holds). A frame not sent is not begun: the unit gets every
    // frame sent, whole and in order, and the seq is used again.
    std::optional<uint16_t> send(uint16_t id, const Payload& payload = {});
    // Bytes as they stand (split or joined frames); false when they were not all written.
    bool sendRaw(const Payload& bytes);

    std::optional<uint16_t> requestShutdown() { return send(4); }
    std::optional<uint16_t> sendWlanSettings(const std::string& ssid, const std::string& key,
                                             uint8_t encryption, const uint8_t (&mac)[6]);
    std::optional<uint16_t> sendVariantCoding(const Payload& coding);
    std::optional<uint16_t> sendTime(const std::tm& local);

    // While paused the processor reads nothing of the device: what the unit writes waits in it.
    void pauseReading(bool paused);

    // The frames received and kept, in order. Frames are counted from the start or the last
    // clearReceived(): the first kept one is number receivedCount() - received().size().
    std::vector<RpmsgFrame> received() const;
    size_t receivedCount() const;
    void clearReceived();
    // Called on the reader thread for each frame (for example to print it).
    void setObserver(std::function<void(const RpmsgFrame&)> observer);

    // The unit's reset line: called on the reader thread for the first reset request (message 3)
    // since the start or since the unit's power-on; the requests that follow it belong to the same
    // reset. At the power-on, bytes the unit's former programs left unread are dropped.
    void setResetLine(std::function<void(const RpmsgFrame&)> reset);
    // Resets the line has seen; whether the last one still waits for the unit to start again.
    unsigned resets() const;
    bool resetting() const;

    // The first frame at or after number from that matches, waiting up to the deadline.
    std::optional<RpmsgFrame> waitFor(const std::function<bool(const RpmsgFrame&)>& match, size_t from = 0,
                                      std::chrono::milliseconds deadline = kPatience) const;
    // The reply to the message sent with seq.
    std::optional<RpmsgFrame> waitForReply(uint16_t id, uint16_t seq,
                                           std::chrono::milliseconds deadline = kPatience) const;
    // The first message of id received at or after number from.
    std::optional<RpmsgFrame> waitForId(uint16_t id, size_t from = 0,
                                        std::chrono::milliseconds deadline = kPatience) const;
    // Text of a frame: "id=2 seq=0 rSeq=0 rStatus=0 data=0a0b".
    static std::string describe(const RpmsgFrame& frame);

private:
    void readLoop();
    void onPowerOn(icc::RpmsgFrameReader& reader);
    void onFrame(RpmsgFrame&& frame);
    void wake();
    // Writes all bytes within kPatience; returns how many were written. Called under m_sendMutex.
    size_t writeAll(const Payload& bytes);
    // Waits within kPatience until the unit's end has room for size more bytes. Under m_sendMutex.
    bool waitForRoom(size_t size);
    // Writes the rest of a frame that was cut; true when none is left. Under m_sendMutex.
    bool finishCut();

    simpty::Pty m_pty;
    int m_wake = -1;
    int m_powerOn = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_paused{false};
    std::thread m_reader;
    std::mutex m_sendMutex;
    uint16_t m_seq = 0;
    Payload m_cut;  // the rest of a frame that the device did not take whole

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<RpmsgFrame> m_received;
    size_t m_forgotten = 0;  // frames received and no longer kept
    std::function<void(const RpmsgFrame&)> m_observer;
    std::function<void(const RpmsgFrame&)> m_resetLine;
    bool m_resetting = false;
    unsigned m_resets = 0;
};

}  // namespace vehiclesim
