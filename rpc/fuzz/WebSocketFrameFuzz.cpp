// Feeds outside bytes through the WebSocket frame reader as a connection would: byte 0 picks the
// side (bit 0: server side, frames must be masked), the rest is the received stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quorlane/transport/RpcWebSocketFrameReader.h"

using quorlane::transport::RpcMessageBuffer;
using Reader = quorlane::transport::RpcWebSocketFrameReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Reader reader((data[0] & 1) != 0);
    size_t pos = 1;
    while (size - pos >= 2) {
        Reader::Action action = reader.onHeader(data + pos);
        pos += 2;
        if (action == Reader::kReadMore) {
            if (size - pos < reader.extraLength()) {
                return 0;
            }
            action = reader.onExtendedHeader(data + pos);
            pos += reader.extraLength();
        }
        if (action == Reader::kFail) {
            return 0;
        }
        if (action != Reader::kReadPayload || size - pos < reader.payloadLength()) {
            return 0;
        }
        size_t length = static_cast<size_t>(reader.payloadLength());
        if (length > 0) {
            std::memcpy(reader.payloadBuffer()->data.get() + RpcMessageBuffer::kHeaderRoom, data + pos,
                        length);
        }
        pos += length;
        switch (reader.onPayload()) {
            case Reader::kDeliver: {
                auto message = reader.takeMessage();
                if (message->position != RpcMessageBuffer::kHeaderRoom || message->size > message->capacity ||
                    message->size - RpcMessageBuffer::kHeaderRoom > Reader::kMaxMessageLength) {
                    std::abort();
                }
                break;
            }
            case Reader::kPingReceived:
            case Reader::kCloseReceived:
                if (reader.controlPayload().size() > Reader::kMaxControlPayload) {
                    std::abort();
                }
                break;
            default:
                break;
        }
    }
    return 0;
}
