/*
 * Takes bytes from the transport only in whole fields, first a length and then a body of exactly
 * that length. The state and the decoded length outlive a call, so a frame arriving in pieces
 * resumes where the last call stopped, and one call can deliver several frames. Sending is static
 * and shares no state with reading.
 */
#include "tarn/armi/MessageReader.h"

#include <stdexcept>

#include "debug/OSW_debug.h"

namespace tarn::armi {

namespace {

constexpr uint32_t kLengthSize = 4;

// Bytes 2c 01 00 00 give 0x2c + (0x01 << 8) = 300. Widening before the shift keeps a high top byte
// out of an int's sign bit.
uint32_t decodeLength(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

MessageReader::MessageReader(MessageHandler handler) : m_handler(std::move(handler)) {}

uint32_t MessageReader::handleIncomingData(Transport& t, uint32_t available) {
    // Held on the stack because m_life itself cannot be read once the handler has destroyed the
    // reader.
    std::weak_ptr<char> life = m_life;
    uint32_t consumed = 0;
    for (;;) {
        if (m_state == State::kWaitingForLength) {
            if (available < kLengthSize) {
                return consumed;
            }
            uint8_t field[kLengthSize];
            if (t.read(field, kLengthSize) != kLengthSize) {
                throw std::logic_error("unexpected Transport::read return value");
            }
            m_bodyLength = decodeLength(field);
            consumed += kLengthSize;
            available -= kLengthSize;
            if (m_bodyLength == 0) {
                throw ProtocolError("invalid message length received");
            }
            // Checked before the resize below, so a length field alone cannot force a huge
            // allocation.
            if (m_bodyLength > kMaxMessageLength) {
                throw ProtocolError("message length " + std::to_string(m_bodyLength) + " exceeds limit");
            }
            m_state = State::kWaitingForBody;
        }
        // With a length of 10 and 6 bytes available, nothing is read; the next call skips the
        // header and tests again.
        if (m_bodyLength > available) {
            return consumed;
        }
        // The body buffer is lent to the handler and taken back, keeping its capacity.
        std::string body = std::move(m_body);
        body.resize(m_bodyLength);
        if (t.read(reinterpret_cast<uint8_t*>(body.data()), m_bodyLength) != m_bodyLength) {
            throw std::logic_error("unexpected Transport::read return value");
        }
        m_handler(t, body);
        // Uses the local body's size, since m_bodyLength may already be gone.
        consumed += static_cast<uint32_t>(body.size());
        if (life.expired()) {
            return consumed;
        }
        m_body = std::move(body);
        m_state = State::kWaitingForLength;
        available -= m_bodyLength;
        // A handler that closed the transport ends the delivery.
        if (!t.isOpen()) {
            return consumed;
        }
    }
}

void MessageReader::writeMessageWithHeader(Transport& t, std::string& buffer) {
    OSW_ASSERT(buffer.size() >= kLengthSize);
    // The limit applies to the body alone, without the header.
    std::size_t length = buffer.size() - kLengthSize;
    if (length > kMaxMessageLength) {
        OSW_debugError("armi::MessageReader::writeMessageWithHeader: message of %zu bytes exceeds limit",
                       length);
        throw std::length_error("armi message exceeds length limit");
    }
    for (uint32_t i = 0; i < kLengthSize; ++i) {
        buffer[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    t.write(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<uint32_t>(buffer.size()));
}

}  // namespace tarn::armi
