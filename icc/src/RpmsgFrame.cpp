/*
 * Converts frames of the vehicle link to and from bytes, and payloads to and from their fields.
 * Outgoing, PayloadWriter fills a payload and encodeFrame puts the header before it; incoming,
 * RpmsgFrameReader gathers bytes across feed() calls, and PayloadReader takes the finished payload
 * apart. put16 and get16 shift bytes by hand, so the layout does not depend on the host's byte
 * order. Both payload classes check bounds: the reader remembers a failure, the writer skips the
 * write silently.
 */
#include "icc/src/RpmsgFrame.h"

#include <algorithm>
#include <cstring>

namespace icc {

namespace {

void put16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value & 0xff);
    out[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t get16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

}  // namespace

std::vector<uint8_t> encodeFrame(RpmsgHeader header, const std::vector<uint8_t>& payload) {
    // The cut keeps dataSize equal to the number of bytes that follow. Without it a payload of
    // 70000 bytes would announce 4464, and the receiver would take the rest for new frames.
    size_t size = std::min<size_t>(payload.size(), 0xffff);
    header.dataSize = static_cast<uint16_t>(size);
    std::vector<uint8_t> bytes(kRpmsgHeaderSize + size);
    put16(&bytes[0], header.id);
    put16(&bytes[2], header.seq);
    put16(&bytes[4], header.rSeq);
    put16(&bytes[6], header.rStatus);
    put16(&bytes[8], header.dataSize);
    std::copy_n(payload.begin(), size, bytes.begin() + kRpmsgHeaderSize);
    return bytes;
}

// Reads kRpmsgHeaderSize bytes unchecked, so the caller must hold them all, as feed does.
RpmsgHeader decodeHeader(const uint8_t* bytes) {
    RpmsgHeader h;
    h.id = get16(bytes);
    h.seq = get16(bytes + 2);
    h.rSeq = get16(bytes + 4);
    h.rStatus = get16(bytes + 6);
    h.dataSize = get16(bytes + 8);
    return h;
}

void RpmsgFrameReader::feed(const uint8_t* data, size_t size, const FrameHandler& onFrame) {
    while (size > 0) {
        if (m_have < kRpmsgHeaderSize) {
            size_t n = std::min(size, kRpmsgHeaderSize - m_have);
            std::memcpy(m_header + m_have, data, n);
            m_have += n;
            data += n;
            size -= n;
            if (m_have < kRpmsgHeaderSize) {
                return;
            }
            m_frame.header = decodeHeader(m_header);
            m_frame.payload.clear();
            m_frame.payload.reserve(m_frame.header.dataSize);
        }
        // A dataSize of 0 completes the frame here even when the chunk ended with the header. With
        // dataSize 5, a chunk of 12 bytes gives 10 to the header and 2 to the payload, and 3 stay
        // missing until the next call.
        size_t missing = m_frame.header.dataSize - m_frame.payload.size();
        size_t n = std::min(size, missing);
        m_frame.payload.insert(m_frame.payload.end(), data, data + n);
        data += n;
        size -= n;
        if (m_frame.payload.size() == m_frame.header.dataSize) {
            RpmsgFrame done = std::move(m_frame);
            // Comes before the handler, which thus finds the reader at the start of a new frame;
            // m_frame has been moved from and needs a fresh value anyway.
            reset();
            onFrame(std::move(done));
        }
    }
}

void RpmsgFrameReader::reset() {
    m_have = 0;
    m_frame = RpmsgFrame();
}

bool PayloadReader::has(size_t offset, size_t size) {
    // The first test keeps the subtraction from wrapping, which offset + size could do. In a
    // payload of 8 bytes u16(7) fails, because 2 is more than the 1 byte left.
    if (offset > m_payload.size() || size > m_payload.size() - offset) {
        m_ok = false;
    }
    return m_ok;
}

uint8_t PayloadReader::u8(size_t offset) {
    return has(offset, 1) ? m_payload[offset] : 0;
}

uint16_t PayloadReader::u16(size_t offset) {
    return has(offset, 2) ? get16(&m_payload[offset]) : 0;
}

std::string PayloadReader::text(size_t offset, size_t size) {
    if (!has(offset, size)) {
        return std::string();
    }
    auto begin = m_payload.begin() + static_cast<std::ptrdiff_t>(offset);
    auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(size), 0);
    return std::string(begin, end);
}

PayloadWriter& PayloadWriter::bytes(size_t offset, const uint8_t* data, size_t size) {
    if (offset <= m_bytes.size() && size <= m_bytes.size() - offset) {
        std::memcpy(&m_bytes[offset], data, size);
    }
    return *this;
}

PayloadWriter& PayloadWriter::u8(size_t offset, uint8_t value) {
    return bytes(offset, &value, 1);
}

PayloadWriter& PayloadWriter::u16(size_t offset, uint16_t value) {
    uint8_t b[2];
    put16(b, value);
    return bytes(offset, b, 2);
}

PayloadWriter& PayloadWriter::u32(size_t offset, uint32_t value) {
    uint8_t b[4];
    put16(b, static_cast<uint16_t>(value & 0xffff));
    put16(b + 2, static_cast<uint16_t>(value >> 16));
    return bytes(offset, b, 4);
}

PayloadWriter& PayloadWriter::text(size_t offset, size_t size, const std::string& value) {
    // A field that reaches past the payload's end is dropped whole by bytes() if the text does so
    // too, not shortened to fit.
    return bytes(offset, reinterpret_cast<const uint8_t*>(value.data()), std::min(size, value.size()));
}

}  // namespace icc
