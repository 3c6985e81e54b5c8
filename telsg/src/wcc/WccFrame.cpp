/*
 * Converts between a type with its payload and the link's byte form. Encoding keeps no state, but
 * the reader carries unconsumed bytes from call to call, so it must get one connection's bytes in
 * order and be cleared before another's.
 */
#include "telsg/src/wcc/WccFrame.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace wcc {

namespace {
// A literal, not a std::string: frames may be encoded during static initialisation.
constexpr std::string_view kMarker = "PASS";
}  // namespace

std::string encodeFrame(uint8_t type, const std::string& payload) {
    // The length byte counts the type too: 254 payload bytes make it 255, the most it can hold.
    if (payload.size() > 254) {
        throw std::length_error("WCC frame payload too long");
    }
    std::string frame(kMarker);
    frame.push_back(static_cast<char>(payload.size() + 1));
    frame.push_back(static_cast<char>(type));
    frame += payload;
    return frame;
}

std::vector<Frame> FrameReader::push(const char* data, std::size_t size) {
    m_buffer.append(data, size);
    std::vector<Frame> frames;
    std::size_t pos = 0;
    for (;;) {
        std::size_t marker = m_buffer.find(kMarker, pos);
        if (marker == std::string::npos) {
            // Keep a tail that may be the start of a marker.
            std::size_t keep = std::min(m_buffer.size() - pos, kMarker.size() - 1);
            pos = m_buffer.size() - keep;
            break;
        }
        std::size_t lengthAt = marker + kMarker.size();
        if (lengthAt >= m_buffer.size()) {
            pos = marker;
            break;
        }
        // Without the cast, a signed char would turn lengths above 127 into huge values.
        std::size_t length = static_cast<uint8_t>(m_buffer[lengthAt]);
        if (length == 0) {  // no type byte: not a frame
            pos = marker + 1;
            continue;
        }
        // With the marker at 0 and length 2, seven bytes must be present; until then pos stays on
        // the marker and the next call parses the frame afresh.
        if (lengthAt + 1 + length > m_buffer.size()) {
            pos = marker;
            break;
        }
        Frame frame;
        frame.type = static_cast<uint8_t>(m_buffer[lengthAt + 1]);
        frame.payload = m_buffer.substr(lengthAt + 2, length - 1);
        frames.push_back(std::move(frame));
        pos = lengthAt + 1 + length;
    }
    // At most an unfinished frame remains, 259 bytes or fewer.
    m_buffer.erase(0, pos);
    if (m_buffer.size() > kCapacity) {
        m_buffer.erase(0, m_buffer.size() - kCapacity);
    }
    return frames;
}

}  // namespace wcc
