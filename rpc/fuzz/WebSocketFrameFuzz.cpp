// Feeds outside bytes through the WebSocket frame reader as a connection would: byte 0 picks the
// side (bit 0: server side, frames must be masked) and whether a small frame budget bounds the
// messages (bit 1); bits 2-7 cut the payload reads shorter. The rest is the received stream. A
// message's buffer never holds more than what arrived beyond the free bytes, and the budget is
// whole once the reader is reset.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quorlane/transport/RpcWebSocketFrameReader.h"

using quorlane::transport::RpcArrivingMessage;
using quorlane::transport::RpcFrameBudget;
using quorlane::transport::RpcMessageBuffer;
using Reader = quorlane::transport::RpcWebSocketFrameReader;

namespace {

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// Reads the frames of data[pos..size) until the input ends or the reader stops reading.
void readFrames(Reader& reader, const uint8_t* data, size_t size, size_t pos, size_t chunk) {
    while (size - pos >= 2) {
        Reader::Action action = reader.onHeader(data + pos);
        pos += 2;
        if (action == Reader::kReadMore) {
            if (size - pos < reader.extraLength()) {
                return;
            }
            action = reader.onExtendedHeader(data + pos);
            pos += reader.extraLength();
        }
        while (action == Reader::kReadPayload) {
            const size_t n = std::min({reader.payloadRoomSize(), chunk, size - pos});
            check(reader.payloadRoomSize() > 0);
            if (n == 0) {
                return;
            }
            std::memcpy(reader.payloadRoom(), data + pos, n);
            pos += n;
            action = reader.onPayload(n);
        }
        switch (action) {
            case Reader::kDeliver: {
                auto message = reader.takeMessage();
                check(message->position == RpcMessageBuffer::kHeaderRoom &&
                      message->size <= message->capacity &&
                      message->size - RpcMessageBuffer::kHeaderRoom <= Reader::kMaxMessageLength);
                break;
            }
            case Reader::kPingReceived:
            case Reader::kCloseReceived:
                check(reader.controlPayload().size() <= Reader::kMaxControlPayload);
                break;
            case Reader::kFail:
            case Reader::kBudgetSpent:
                check(!reader.messageStarted());
                return;
            default:
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    constexpr uint64_t kBudget = 64 * 1024;
    auto budget = std::make_shared<RpcFrameBudget>(kBudget);
    RpcArrivingMessage arriving;
    if ((data[0] & 2) != 0) {
        arriving.setBudget(budget);
    }
    const size_t chunk = (data[0] >> 2) == 0 ? SIZE_MAX : static_cast<size_t>(data[0] >> 2) * 97;
    Reader reader((data[0] & 1) != 0, arriving);
    readFrames(reader, data, size, 1, chunk);
    check(budget->held() <= kBudget);
    reader.reset();
    check(budget->held() == 0);
    return 0;
}
