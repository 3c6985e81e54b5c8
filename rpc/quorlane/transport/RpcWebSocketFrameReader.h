#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorlane/transport/RpcArrivingMessage.h"
#include "quorlane/transport/RpcMessageBuffer.h"

namespace quorlane {
namespace transport {

// The receive side of RFC 6455 framing without I/O: decodes frame headers, unmasks payloads,
// reassembles fragmented messages and tells the transport what each frame means. The transport
// reads exactly the header byte counts this reader asks for, and payload bytes into the room it
// offers. A message's buffer grows as its bytes arrive, through the connection's
// RpcArrivingMessage (which bounds it on a server), never to an announced length up front.
class RpcWebSocketFrameReader {
public:
    static constexpr uint64_t kMaxMessageLength = 20971520;
    static constexpr uint32_t kMaxControlPayload = 125;

    enum OpCode { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

    // What one header step or one payload means.
    enum Action {
        kNone,           // nothing to do (pong, unknown opcode, fragment stored)
        kReadMore,       // read extraLength() more header bytes
        kReadPayload,    // read up to payloadRoomSize() bytes into payloadRoom()
        kDeliver,        // takeMessage() gives a complete message
        kPingReceived,   // answer a pong with controlPayload()
        kCloseReceived,  // the peer's close frame; its payload is in controlPayload()
        kFail,           // protocol error: close with closeCode(), drop after sending, read no more
        kCloseOrderly,   // protocol error: close with closeCode() and wait for the peer's answer
        kBudgetSpent,    // the message cannot grow within the frame budget; it was dropped: close
                         // with 1009, drop after sending, read no more
    };

    // serverSide: frames must be masked (client frames); otherwise they must not be. arriving:
    // what the connection's messages draw on; it outlives the reader.
    RpcWebSocketFrameReader(bool serverSide, RpcArrivingMessage& arriving)
        : m_serverSide(serverSide), m_arriving(arriving) {}

    // Step 1: the two first header bytes.
    Action onHeader(const uint8_t header[2]);
    // Step 2 when onHeader asked for more: the extended length and the masking key.
    Action onExtendedHeader(const uint8_t* bytes);
    size_t extraLength() const { return m_extra; }
    uint64_t payloadLength() const { return m_payloadLength; }
    // Where the frame's next payload bytes go and how many may go there now (kReadPayload).
    uint8_t* payloadRoom() const { return m_room; }
    size_t payloadRoomSize() const { return m_roomSize; }
    // Step 3: n bytes (at most payloadRoomSize()) were read into payloadRoom(); kReadPayload
    // while the frame has more.
    Action onPayload(size_t n);

    int opcode() const { return m_opcode; }
    uint16_t closeCode() const { return m_closeCode; }
    const std::vector<uint8_t>& controlPayload() const { return m_control; }
    // Whether a data message has begun and not ended (its frame is arriving, or its next fragment
    // is awaited).
    bool messageStarted() const { return m_message != nullptr; }
    // The delivered message (position 16, size 16 + length); taken once.
    std::shared_ptr<RpcMessageBuffer> takeMessage() { return std::move(m_delivered); }
    // Whether the payload being read goes into a message (progress of the message, unlike
    // control frames and skipped frames).
    bool readingMessageData() const { return m_target == kToMessage; }
    // The connection is closing: the message begun is dropped, giving back what it drew, and the
    // data frames that still come are read and dropped. No read may be under way into the message.
    void refuseData();
    // Drops partial state (a new connection).
    void reset();

private:
    // Where a frame's payload goes.
    enum Target { kToMessage, kToControl, kSkip };

    // The payload's target once the header is complete.
    Action begin();
    // Room for the next payload bytes, or what the complete frame means.
    Action room();
    Action finish();
    // Drops the message being received, giving back what it drew; no read may be under way into it.
    void dropMessage();
    Action fail(uint16_t code);
    Action closeOrderly(uint16_t code);

    const bool m_serverSide;
    RpcArrivingMessage& m_arriving;
    int m_opcode = 0;
    bool m_final = false;
    bool m_masked = false;
    size_t m_extra = 0;
    uint8_t m_lengthCode = 0;
    uint64_t m_payloadLength = 0;
    uint64_t m_got = 0;  // payload bytes of the frame read so far
    uint8_t m_maskKey[4] = {};
    uint16_t m_closeCode = 0;
    Target m_target = kSkip;
    uint16_t m_skipCode = 0;  // a skipped frame's close code once read; 0: it is ignored
    bool m_refuseData = false;
    uint8_t* m_room = nullptr;
    size_t m_roomSize = 0;
    std::shared_ptr<RpcMessageBuffer> m_message;  // body so far up to size
    std::shared_ptr<RpcMessageBuffer> m_delivered;
    std::vector<uint8_t> m_control;
    std::vector<uint8_t> m_skipped;
};

}  // namespace transport
}  // namespace quorlane
