/*
 * Converts between raw bytes and SAP messages. The parser reads one message from the front of a
 * buffer and tells too few bytes apart from bytes that can never become a message; the encoder
 * writes the same layout back. The parser sets its outputs only on success, so a caller can append
 * bytes and simply try again.
 */
#include "simulator/btkit/SapMessage.h"

namespace btkit {
namespace sap {

namespace {

constexpr std::size_t kHeader = 4;
// A message never exceeds what the SIM accepts.
constexpr std::size_t kMaxMessage = 1024;

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
std::size_t padded(std::size_t length) {
    return (length + 3) & ~static_cast<std::size_t>(3);
}

}  // namespace

Parse parse(const uint8_t* data, std::size_t size, Message& message, std::size_t& used) {
    if (size < kHeader) {
        return Parse::incomplete;
    }
    Message m;
    m.id = data[0];
    const uint8_t count = data[1];
    std::size_t pos = kHeader;
    for (uint8_t i = 0; i < count; ++i) {
        if (pos + 4 > size) {
            // More bytes cannot help once the parameter header would pass the size limit.
            return pos + 4 > kMaxMessage ? Parse::invalid : Parse::incomplete;
        }
        Parameter p;
        p.id = data[pos];
        // The length excludes padding: 00 05 means 5 value bytes, and the next parameter starts 4
        // + 8 bytes on.
        const std::size_t length = static_cast<std::size_t>(data[pos + 2] << 8 | data[pos + 3]);
        const std::size_t end = pos + 4 + padded(length);
        // Tested before the available size, so an oversized message is refused without waiting for
        // its bytes.
        if (end > kMaxMessage) {
            return Parse::invalid;
        }
        if (end > size) {
            return Parse::incomplete;
        }
        p.value.assign(data + pos + 4, data + pos + 4 + length);
        m.parameters.push_back(std::move(p));
        pos = end;
    }
    message = std::move(m);
    used = pos;
    return Parse::complete;
}

std::vector<uint8_t> encode(const Message& message) {
    std::vector<uint8_t> out{message.id, static_cast<uint8_t>(message.parameters.size()), 0, 0};
    for (const auto& p : message.parameters) {
        const auto length = static_cast<uint16_t>(p.value.size());
        out.insert(out.end(),
                   {p.id, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)});
        out.insert(out.end(), p.value.begin(), p.value.end());
        out.resize(out.size() + padded(length) - length, 0);
    }
    return out;
}

const std::vector<uint8_t>* find(const Message& message, uint8_t id) {
    for (const auto& p : message.parameters) {
        if (p.id == id) {
            return &p.value;
        }
    }
    return nullptr;
}

}  // namespace sap
}  // namespace btkit
