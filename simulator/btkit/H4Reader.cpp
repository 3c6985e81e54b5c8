#include "simulator/btkit/H4Reader.h"

namespace btkit {
namespace {

enum : uint8_t { kAcl = 0x02, kSco = 0x03, kEvent = 0x04 };

// Header length after the packet-type byte; 0 for an unknown type.
std::size_t headerLength(uint8_t type) {
    switch (type) {
        case kAcl:
            return 4;  // handle (2), length (2)
        case kSco:
            return 3;  // handle (2), length (1)
        case kEvent:
            return 2;  // code, length
        default:
            return 0;
    }
}

}  // namespace

std::size_t H4Reader::missing() const {
    const std::size_t header = 1 + headerLength(m_packet[0]);
    if (m_packet.size() < header) {
        return header - m_packet.size();
    }
    std::size_t payload = m_packet[header - 1];
    if (m_packet[0] == kAcl) {
        payload = m_packet[header - 2] | static_cast<std::size_t>(m_packet[header - 1]) << 8;
    }
    return header + payload - m_packet.size();
}

void H4Reader::feed(const uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (m_packet.empty() && headerLength(data[i]) == 0) {
            continue;  // not the start of a packet: resynchronise
        }
        m_packet.push_back(data[i]);
        if (missing() != 0) {
            continue;
        }
        if (m_packet[0] == kEvent) {
            m_sink(m_packet[1], std::vector<uint8_t>(m_packet.begin() + 3, m_packet.end()));
        }
        m_packet.clear();
    }
}

}  // namespace btkit
