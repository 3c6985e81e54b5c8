#pragma once
// A message through a WebSocket frame reader as a connection reads it, in frames of a given size:
// used by the tests and the fragment benchmark.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "quorlane/transport/RpcArrivingMessage.h"
#include "quorlane/transport/RpcWebSocketFrameReader.h"
#include "rpc/test/WsTestPeer.h"

namespace testing_ws {

using WsReader = quorlane::transport::RpcWebSocketFrameReader;

// A message fed through a client-side frame reader in frames of `fragment` bytes (0: one frame),
// as a connection reads them: the buffers it took (each one after the first moved the message)
// and the message delivered.
struct Reassembly {
    size_t buffers = 0;
    std::shared_ptr<quorlane::transport::RpcMessageBuffer> message;
};

inline Reassembly reassemble(const std::string& payload, size_t fragment,
                             quorlane::transport::RpcArrivingMessage& arriving) {
    WsReader reader(false, arriving);
    Reassembly result;
    const uint8_t* expected = nullptr;  // where the next bytes go when the message did not move
    const size_t step = fragment == 0 ? payload.size() : fragment;
    for (size_t at = 0; at < payload.size(); at += step) {
        const size_t length = std::min(step, payload.size() - at);
        const bool last = at + length == payload.size();
        const std::string header = makeFrame((last ? 0x80 : 0) | (at == 0 ? 0x02 : 0x00), "", false, length);
        auto action = reader.onHeader(reinterpret_cast<const uint8_t*>(header.data()));
        if (action == WsReader::kReadMore) {
            action = reader.onExtendedHeader(reinterpret_cast<const uint8_t*>(header.data()) + 2);
        }
        for (size_t got = 0; action == WsReader::kReadPayload;) {
            if (reader.payloadRoom() != expected) {
                ++result.buffers;
            }
            const size_t n = reader.payloadRoomSize();
            std::memcpy(reader.payloadRoom(), payload.data() + at + got, n);
            expected = reader.payloadRoom() + n;
            got += n;
            action = reader.onPayload(n);
        }
        if (action == WsReader::kDeliver) {
            result.message = reader.takeMessage();
        } else if (action != WsReader::kNone) {
            break;
        }
    }
    return result;
}

}  // namespace testing_ws
