#include "quorlane/transport/RpcWebSocketFrameReader.h"

#include <algorithm>
#include <cstring>

namespace quorlane {
namespace transport {

namespace {
constexpr uint32_t kRoom = RpcMessageBuffer::kHeaderRoom;
}

void RpcWebSocketFrameReader::reset() {
    m_rxBuffer.reset();
    m_fragmentBuffer.reset();
    m_message.reset();
    m_control.clear();
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::fail(uint16_t code) {
    m_closeCode = code;
    m_rxBuffer.reset();
    return kFail;
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::closeOrderly(uint16_t code) {
    m_closeCode = code;
    m_fragmentBuffer.reset();
    return kCloseOrderly;
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::onHeader(const uint8_t header[2]) {
    m_opcode = header[0] & 0x0F;
    m_final = (header[0] & 0x80) != 0;
    m_masked = (header[1] & 0x80) != 0;
    m_lengthCode = header[1] & 0x7F;
    m_payloadLength = m_lengthCode;
    if (m_masked != m_serverSide) {
        return fail(1002);
    }
    // Control frames: at most 125 bytes and never fragmented.
    if ((m_opcode & 0x8) != 0 && (!m_final || m_lengthCode > kMaxControlPayload)) {
        return fail(1002);
    }
    m_extra = (m_lengthCode == 126 ? 2 : m_lengthCode == 127 ? 8 : 0) + (m_serverSide ? 4 : 0);
    if (m_extra > 0) {
        return kReadMore;
    }
    return allocate();
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::onExtendedHeader(const uint8_t* bytes) {
    size_t lengthBytes = m_lengthCode == 126 ? 2 : m_lengthCode == 127 ? 8 : 0;
    if (lengthBytes > 0) {
        m_payloadLength = 0;
        for (size_t i = 0; i < lengthBytes; ++i) {
            m_payloadLength = (m_payloadLength << 8) | bytes[i];
        }
    }
    if (m_serverSide) {
        std::memcpy(m_maskKey, bytes + lengthBytes, 4);
    }
    return allocate();
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::allocate() {
    if (m_payloadLength > kMaxMessageLength) {
        return fail(1009);
    }
    m_rxBuffer = std::make_shared<RpcMessageBuffer>(static_cast<uint32_t>(m_payloadLength));
    return kReadPayload;
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::onPayload() {
    std::shared_ptr<RpcMessageBuffer> frame = std::move(m_rxBuffer);
    uint8_t* payload = frame->data.get() + kRoom;
    uint32_t length = frame->size - kRoom;
    if (m_serverSide) {
        for (uint32_t i = 0; i < length; ++i) {
            payload[i] ^= m_maskKey[i & 3];
        }
    }
    frame->position = kRoom;
    switch (m_opcode) {
        case kBinary:
            if (m_fragmentBuffer) {
                return closeOrderly(1002);
            }
            if (m_final) {
                m_message = std::move(frame);
                return kDeliver;
            }
            m_fragmentBuffer = std::move(frame);
            return kNone;
        case kContinuation:
            if (!m_fragmentBuffer) {
                return closeOrderly(1002);
            }
            m_rxBuffer = std::move(frame);
            return appendFragment();
        case kText:
            return closeOrderly(1003);
        case kClose:
        case kPing:
            m_control.assign(payload, payload + length);
            return m_opcode == kClose ? kCloseReceived : kPingReceived;
        default:
            return kNone;
    }
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::appendFragment() {
    std::shared_ptr<RpcMessageBuffer> part = std::move(m_rxBuffer);
    RpcMessageBuffer& pending = *m_fragmentBuffer;
    uint32_t partLength = part->size - kRoom;
    uint64_t newSize = static_cast<uint64_t>(pending.size) + partLength;
    if (newSize - kRoom > kMaxMessageLength) {
        return closeOrderly(1009);
    }
    if (newSize > pending.capacity) {
        // Grow geometrically so that many small fragments cost linear time overall.
        uint64_t capacity = std::min<uint64_t>(std::max<uint64_t>(newSize, uint64_t(pending.capacity) * 2),
                                               kMaxMessageLength + kRoom);
        std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
        std::memcpy(grown.get(), pending.data.get(), pending.size);
        pending.data = std::move(grown);
        pending.capacity = static_cast<uint32_t>(capacity);
    }
    if (partLength > 0) {
        std::memcpy(pending.data.get() + pending.size, part->data.get() + kRoom, partLength);
    }
    pending.size = static_cast<uint32_t>(newSize);
    pending.position = kRoom;
    if (!m_final) {
        return kNone;
    }
    m_message = std::move(m_fragmentBuffer);
    return kDeliver;
}

}  // namespace transport
}  // namespace quorlane
