/*
 * Turns the bytes a transport reads into actions, one frame at a time. onHeader() and, when
 * needed, onExtendedHeader() decode the header, begin() picks where the payload goes, and room()
 * and onPayload() alternate until finish() says what the frame meant. A message under assembly
 * survives across frames in m_message, so control frames may come between its fragments. Each
 * returned action has to be carried out before the next call, because the offered room and the
 * counters describe a single pending read.
 */
#include "quorlane/transport/RpcWebSocketFrameReader.h"

#include <algorithm>
#include <cstring>

namespace quorlane {
namespace transport {

namespace {
constexpr uint32_t kRoom = RpcMessageBuffer::kHeaderRoom;
// Bytes of a skipped payload read at once.
constexpr size_t kSkipChunk = 16384;
}  // namespace

void RpcWebSocketFrameReader::reset() {
    m_message.reset();
    m_delivered.reset();
    m_control.clear();
    m_target = kSkip;
    m_skipCode = 0;
    m_refuseData = false;
    m_arriving.release();
}

void RpcWebSocketFrameReader::refuseData() {
    m_refuseData = true;
    dropMessage();
}

void RpcWebSocketFrameReader::dropMessage() {
    m_message.reset();
    m_arriving.release();
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::fail(uint16_t code) {
    m_closeCode = code;
    dropMessage();
    return kFail;
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::closeOrderly(uint16_t code) {
    m_closeCode = code;
    dropMessage();
    return kCloseOrderly;
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::onHeader(const uint8_t header[2]) {
    m_opcode = header[0] & 0x0F;
    m_final = (header[0] & 0x80) != 0;
    m_masked = (header[1] & 0x80) != 0;
    m_lengthCode = header[1] & 0x7F;
    m_payloadLength = m_lengthCode;
    // Client frames must be masked and server frames must not be, so a mismatch fails at once,
    // before any payload is read.
    if (m_masked != m_serverSide) {
        return fail(1002);
    }
    // Control frames: at most 125 bytes and never fragmented.
    if ((m_opcode & 0x8) != 0 && (!m_final || m_lengthCode > kMaxControlPayload)) {
        return fail(1002);
    }
    // For example, a server that sees length code 126 needs 2 length bytes and 4 key bytes, so 6
    // more; a client that sees code 5 needs none and goes straight to begin().
    m_extra = (m_lengthCode == 126 ? 2 : m_lengthCode == 127 ? 8 : 0) + (m_serverSide ? 4 : 0);
    if (m_extra > 0) {
        return kReadMore;
    }
    return begin();
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::onExtendedHeader(const uint8_t* bytes) {
    size_t lengthBytes = m_lengthCode == 126 ? 2 : m_lengthCode == 127 ? 8 : 0;
    if (lengthBytes > 0) {
        m_payloadLength = 0;
        for (size_t i = 0; i < lengthBytes; ++i) {
            // The length is big-endian: bytes 01 2C give (1 << 8) | 0x2C = 300.
            m_payloadLength = (m_payloadLength << 8) | bytes[i];
        }
    }
    if (m_serverSide) {
        std::memcpy(m_maskKey, bytes + lengthBytes, 4);
    }
    return begin();
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::begin() {
    if (m_payloadLength > kMaxMessageLength) {
        return fail(1009);
    }
    m_got = 0;
    m_skipCode = 0;
    // Summed in 64 bits and without the header room, so it compares directly with the message
    // limit: 100 stored bytes plus a fragment of 50 give 150.
    const uint64_t reassembled = m_message ? m_message->size - kRoom + m_payloadLength : 0;
    if ((m_opcode & 0x8) != 0) {
        m_target = kToControl;
        m_control.resize(static_cast<size_t>(m_payloadLength));
    } else if (m_refuseData) {
        m_target = kSkip;  // the connection is closing: messages are read and dropped
    } else if (m_opcode == kBinary && !m_message) {
        m_target = kToMessage;
        m_message = std::make_shared<RpcMessageBuffer>(0);
    } else if (m_opcode == kContinuation && m_message && reassembled <= kMaxMessageLength) {
        m_target = kToMessage;
    } else {
        // Read and dropped; a misplaced, oversized or text frame then closes the connection.
        m_target = kSkip;
        switch (m_opcode) {
            case kBinary:
                m_skipCode = 1002;
                break;
            case kContinuation:
                m_skipCode = m_message ? 1009 : 1002;
                break;
            case kText:
                m_skipCode = 1003;
                break;
            default:
                break;
        }
    }
    return room();
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::room() {
    const uint64_t rest = m_payloadLength - m_got;
    // An empty frame, or one just completed, ends here, so the transport is never asked to read
    // zero bytes.
    if (rest == 0) {
        return finish();
    }
    switch (m_target) {
        case kToControl:
            m_room = m_control.data() + m_got;
            m_roomSize = static_cast<size_t>(rest);
            break;
        case kSkip:
            m_skipped.resize(kSkipChunk);
            m_room = m_skipped.data();
            m_roomSize = static_cast<size_t>(std::min<uint64_t>(rest, kSkipChunk));
            break;
        case kToMessage: {
            RpcMessageBuffer& message = *m_message;
            const uint32_t body = message.size - kRoom;
            // Only the last frame tells where the message ends; before it the buffer doubles as
            // far as the limit, so that a message in many fragments is copied a few times, not
            // once per fragment.
            const uint32_t most =
                m_final ? body + static_cast<uint32_t>(rest) : static_cast<uint32_t>(kMaxMessageLength);
            // Asking for at least one byte beyond the body guarantees that the room computed below
            // is not empty. When the growth is refused, the partial message is dropped.
            if (!m_arriving.grow(message, body + 1, most)) {
                dropMessage();
                return kBudgetSpent;
            }
            m_room = message.data.get() + message.size;
            m_roomSize = static_cast<size_t>(std::min<uint64_t>(rest, message.capacity - message.size));
            break;
        }
    }
    return kReadPayload;
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::onPayload(size_t n) {
    if (m_serverSide && m_target != kSkip) {
        for (size_t i = 0; i < n; ++i) {
            // The key index continues across partial reads: with m_got at 5, the first new byte
            // uses key byte 1. This is why m_got advances after the loop. Skipped bytes are
            // discarded, so they stay masked.
            m_room[i] ^= m_maskKey[(m_got + i) & 3];
        }
    }
    m_got += n;
    if (m_target == kToMessage) {
        m_message->size += static_cast<uint32_t>(n);
    }
    return room();
}

RpcWebSocketFrameReader::Action RpcWebSocketFrameReader::finish() {
    switch (m_target) {
        case kToControl:
            return m_opcode == kClose ? kCloseReceived : m_opcode == kPing ? kPingReceived : kNone;
        case kToMessage:
            if (!m_final) {
                return kNone;
            }
            m_message->position = kRoom;
            // Moving the buffer out leaves m_message null, which is what lets begin() accept the
            // next binary frame as a new message.
            m_delivered = std::move(m_message);
            m_arriving.release();
            return kDeliver;
        case kSkip:
            break;
    }
    // The close code is reported after the whole payload was consumed, so the stream stands at a
    // frame boundary and the peer's close answer can still be read.
    return m_skipCode != 0 ? closeOrderly(m_skipCode) : kNone;
}

}  // namespace transport
}  // namespace quorlane
