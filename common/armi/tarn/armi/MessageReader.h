#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tarn/armi/Transport.h"

namespace tarn::armi {

// Cuts the byte stream of one connection end into message bodies. A frame is a
// 4-byte little-endian body length followed by the body.
class MessageReader {
public:
    using MessageHandler = std::function<void(Transport&, const std::string&)>;
    // Longest body accepted; a longer length field is a protocol error.
    static constexpr uint32_t kMaxMessageLength = 16u * 1024u * 1024u;

    explicit MessageReader(MessageHandler handler);
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    // Takes complete fields from the transport and hands each complete body to the
    // handler, in order; returns the number of bytes taken. A length of 0 or above
    // kMaxMessageLength throws ProtocolError. Stops when the handler closes the transport.
    uint32_t handleIncomingData(Transport& t, uint32_t available);

    // Fills the 4 reserved bytes at the front of buffer with the body length and
    // writes the whole frame in one piece.
    static void writeMessageWithHeader(Transport& t, std::string& buffer);

private:
    enum class State { kWaitingForLength, kWaitingForBody };
    State m_state = State::kWaitingForLength;
    uint32_t m_bodyLength = 0;
    MessageHandler m_handler;
    std::string m_body;
    // Expires with the reader, so that a handler that destroys the reader is noticed.
    std::shared_ptr<char> m_life = std::make_shared<char>();
};

}  // namespace tarn::armi
