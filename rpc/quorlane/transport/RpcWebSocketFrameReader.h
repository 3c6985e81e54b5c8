#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorlane/transport/RpcMessageBuffer.h"

namespace quorlane {
namespace transport {

// The receive side of RFC 6455 framing without I/O: decodes frame headers, unmasks payloads,
// reassembles fragmented messages and tells the transport what each frame means. The transport
// reads exactly the byte counts this reader asks for.
class RpcWebSocketFrameReader {
public:
    static constexpr uint64_t kMaxMessageLength = 20971520;
    static constexpr uint32_t kMaxControlPayload = 125;

    enum OpCode { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

    // What one header step or one payload means.
    enum Action {
        kNone,           // nothing to do (pong, unknown opcode, fragment stored)
        kReadMore,       // read extraLength() more header bytes
        kReadPayload,    // read payloadLength() bytes into payloadBuffer()
        kDeliver,        // message() holds a complete message
        kPingReceived,   // answer a pong with controlPayload()
        kCloseReceived,  // the peer's close frame; its payload is in controlPayload()
        kFail,           // protocol error: close with closeCode(), drop after sending, read no more
        kCloseOrderly,   // protocol error: close with closeCode() and wait for the peer's answer
    };

    // serverSide: frames must be masked (client frames); otherwise they must not be.
    explicit RpcWebSocketFrameReader(bool serverSide) : m_serverSide(serverSide) {}

    // Step 1: the two first header bytes.
    Action onHeader(const uint8_t header[2]);
    // Step 2 when onHeader asked for more: the extended length and the masking key.
    Action onExtendedHeader(const uint8_t* bytes);
    size_t extraLength() const { return m_extra; }
    uint64_t payloadLength() const { return m_payloadLength; }
    // The buffer the payload goes into (from byte 16); made by kReadPayload.
    const std::shared_ptr<RpcMessageBuffer>& payloadBuffer() const { return m_rxBuffer; }
    // Step 3: the payload has been read into payloadBuffer().
    Action onPayload();

    int opcode() const { return m_opcode; }
    uint16_t closeCode() const { return m_closeCode; }
    const std::vector<uint8_t>& controlPayload() const { return m_control; }
    // The delivered message (position 16, size 16 + length); taken once.
    std::shared_ptr<RpcMessageBuffer> takeMessage() { return std::move(m_message); }
    // Drops partial state (a new connection).
    void reset();

private:
    Action allocate();
    Action fail(uint16_t code);
    Action closeOrderly(uint16_t code);
    Action appendFragment();

    const bool m_serverSide;
    int m_opcode = 0;
    bool m_final = false;
    bool m_masked = false;
    size_t m_extra = 0;
    uint8_t m_lengthCode = 0;
    uint64_t m_payloadLength = 0;
    uint8_t m_maskKey[4] = {};
    uint16_t m_closeCode = 0;
    std::shared_ptr<RpcMessageBuffer> m_rxBuffer;
    std::shared_ptr<RpcMessageBuffer> m_fragmentBuffer;
    std::shared_ptr<RpcMessageBuffer> m_message;
    std::vector<uint8_t> m_control;
};

}  // namespace transport
}  // namespace quorlane
