// The frame of the vehicle link: a 10-byte header of five little-endian 16-bit fields
// (id, seq, rSeq, rStatus, dataSize) followed by dataSize payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace icc {

constexpr size_t kRpmsgHeaderSize = 10;

// Reply statuses.
enum RpmsgStatus : uint16_t { kStatusDone = 0, kStatusBusy = 1, kStatusError = 2, kStatusRefused = 4 };

struct RpmsgHeader {
    uint16_t id = 0;
    uint16_t seq = 0;
    uint16_t rSeq = 0;
    uint16_t rStatus = 0;
    uint16_t dataSize = 0;
};

struct RpmsgFrame {
    RpmsgHeader header;
    std::vector<uint8_t> payload;  // exactly header.dataSize bytes
};

// The wire bytes of a frame; the header's dataSize is taken from the payload's size (at most 65535).
std::vector<uint8_t> encodeFrame(RpmsgHeader header, const std::vector<uint8_t>& payload);
RpmsgHeader decodeHeader(const uint8_t* bytes);

// Cuts a byte stream into frames: bytes may arrive split anywhere, and one chunk may hold
// several frames. Holds at most one frame (10 + 65535 bytes).
class RpmsgFrameReader {
public:
    using FrameHandler = std::function<void(RpmsgFrame&& frame)>;

    // Hands every frame completed by these bytes to onFrame, in order.
    void feed(const uint8_t* data, size_t size, const FrameHandler& onFrame);
    // True while a frame has begun but is not complete.
    bool midFrame() const { return m_have > 0; }
    // Bytes of the incomplete frame held so far.
    size_t pending() const { return m_have + m_frame.payload.size(); }
    // Drops the incomplete frame.
    void reset();

private:
    uint8_t m_header[kRpmsgHeaderSize] = {};
    RpmsgFrame m_frame;
    size_t m_have = 0;  // bytes of the current frame received (header included)
};

// Reads little-endian fields of a payload and never past its end: after a read that would
// pass it, ok() is false and every value read is 0.
class PayloadReader {
public:
    explicit PayloadReader(const std::vector<uint8_t>& payload) : m_payload(payload) {}

    uint8_t u8(size_t offset);
    uint16_t u16(size_t offset);
    // Text of a field of size bytes: up to the first 0 byte or the field's end.
    std::string text(size_t offset, size_t size);
    bool ok() const { return m_ok; }

private:
    bool has(size_t offset, size_t size);

    const std::vector<uint8_t>& m_payload;
    bool m_ok = true;
};

// Builds a payload of fixed size, all 0 to start; writes outside it are ignored.
class PayloadWriter {
public:
    explicit PayloadWriter(size_t size) : m_bytes(size, 0) {}

    PayloadWriter& u8(size_t offset, uint8_t value);
    PayloadWriter& u16(size_t offset, uint16_t value);
    PayloadWriter& u32(size_t offset, uint32_t value);
    // At most size bytes of text, the rest of the field left 0 (no terminator when full).
    PayloadWriter& text(size_t offset, size_t size, const std::string& value);
    PayloadWriter& bytes(size_t offset, const uint8_t* data, size_t size);
    const std::vector<uint8_t>& data() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace icc
