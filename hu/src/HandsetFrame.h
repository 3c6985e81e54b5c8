// The cradle's serial frames, without I/O: command frames toward the cradle (a header with a
// two-bit counter, a zero byte, an RFC 1071 checksum and the payload) and the words the
// cradle sends back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace handset {

// Header base values of the commands; bits 4 and 5 carry the frame counter.
enum class Command : uint8_t {
    bdAddress = 0x09,
    passcode = 0x49,
    presenceRequest = 0x89,
    charging = 0x8D,
};

// A command not yet stamped with counter and checksum.
struct PendingFrame {
    Command command = Command::presenceRequest;
    std::vector<uint8_t> payload;
};

// The Internet checksum (RFC 1071) over big-endian 16-bit words; 0xFFFF for no bytes.
uint16_t checksum(const uint8_t* data, std::size_t length);

// The frame with the counter (0..3) in the header and the checksum in bytes 2 and 3.
std::vector<uint8_t> stamp(const PendingFrame& frame, uint8_t counter);

PendingFrame bdAddressFrame(const std::string& addressText);
PendingFrame passcodeFrame(uint32_t passcode);
PendingFrame presenceRequestFrame();
PendingFrame chargingFrame(bool state);

// The words the cradle sends, recognised anywhere inside a received word.
enum class Word { none, pairing, present };
Word classify(const std::string& word);

// Splits received text into white-space-separated words of complete lines. Input beyond
// maxPending bytes without a line feed is dropped (and counted) so a babbling cradle
// cannot grow the buffer.
class LineReader {
public:
    static constexpr std::size_t maxPending = 256;

    // Appends bytes; returns the words of every line completed by them, in order.
    std::vector<std::string> feed(const char* data, std::size_t length);
    std::size_t dropped() const { return m_dropped; }

private:
    std::string m_pending;
    std::size_t m_dropped = 0;
};

}  // namespace handset
