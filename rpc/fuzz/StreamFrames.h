#pragma once
// Outside bytes as a stream connection (TCP or Unix) delivers them to a broker: cut into
// frames as the stream transports cut them (4-byte big-endian body length, then the body;
// a length above the limit ends the connection) and each frame handed to the broker's
// messageReceived from an accepted server-side transport. Replies go nowhere.

#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcStreamTransport.h"

namespace quorlanefuzz {

// An accepted connection of the given authorisation level that drops what is sent on it.
class SinkTransport : public quorlane::transport::RpcTransport {
public:
    SinkTransport(const std::shared_ptr<boost::asio::io_service>& io, int32_t level)
        : RpcTransport(io, std::make_shared<quorlane::protocol::RpcBinaryProtocol>(),
                       quorlane::utility::RpcUri("unix:///fuzz"),
                       quorlane::transport::RpcTransportFlags::SERVER_SIDE |
                           quorlane::transport::RpcTransportFlags::SUBSCRIPTIONS |
                           quorlane::transport::RpcTransportFlags::ACCEPTED,
                       level) {}
    quorlane::transport::RpcTransportState::type getState() override {
        return quorlane::transport::RpcTransportState::CONNECTED;
    }
    void open() override {}
    void close() override {}
    void waitForConnection() override {}
    void sendMessage(const std::shared_ptr<quorlane::transport::RpcMessageBuffer>&) override {}
    std::string getRemoteId() override { return "unix:///fuzz"; }
    void requestTransportStatusUpdate(
        const std::shared_ptr<quorlane::transport::RpcTransportEventListener>&) override {}
};

inline void feedStreamFrames(quorlane::RpcServiceBroker& broker,
                             const std::shared_ptr<quorlane::transport::RpcTransport>& transport,
                             const uint8_t* data, size_t size) {
    using quorlane::transport::RpcMessageBuffer;
    constexpr uint32_t kLimit =
        quorlane::transport::RpcStreamTransport<boost::asio::local::stream_protocol>::kMaxBodyLength;
    while (size >= 4) {
        const uint32_t length = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                                static_cast<uint32_t>(data[2]) << 8 | data[3];
        data += 4;
        size -= 4;
        if (length > kLimit || length > size) {
            return;
        }
        auto buffer = std::make_shared<RpcMessageBuffer>(length);
        if (length > 0) {
            std::memcpy(buffer->data.get() + RpcMessageBuffer::kHeaderRoom, data, length);
        }
        buffer->position = RpcMessageBuffer::kHeaderRoom;
        data += length;
        size -= length;
        broker.messageReceived(transport, transport, buffer);
    }
}

}  // namespace quorlanefuzz
