// A server-side WebSocket transport on a loopback connection, driven by a peer script: frames
// (data, ping, pong, close, raw bytes), time on the seam, the server dropping the connection (as
// its stall rule does) and the peer going away. Byte by byte the script reads: an operation, then
// its arguments.
//   0 data frame: first byte (FIN, RSV, opcode as sent), payload length (n below 128: n bytes,
//     else (n - 127) * 128 bytes)
//   1 ping, 2 pong: payload length (up to 125)
// A payload's first 4 bytes come from the script, the rest is filler.
//   3 close frame: code byte (1000 + it)
//   4 raw bytes: count, then that many bytes of the script
//   5 time: moves the seam's clock by the byte times 500 ms; a message that has gone without a
//     byte for the stall limit has its connection dropped, as the server does
//   6 the server drops the connection
//   7 the peer closes its end
// Checked after each step: the connection holds no more than its share; bytes that carry no
// message data (control frames, empty data frames, time) never count as a message's progress;
// a connection that the server drops gives back what its message holds at once; at the end the
// budget is whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcFrameBudget.h"
#include "quorlane/transport/RpcWebSocketTransport.h"
#include "util/tarn_time.h"

using quorlane::transport::RpcBaseTransport;
using quorlane::transport::RpcFrameBudget;
using quorlane::transport::RpcMessageBuffer;
using quorlane::transport::RpcTransport;
using quorlane::transport::RpcTransportState;
using quorlane::transport::RpcWebSocketTransport;
using Reader = quorlane::transport::RpcWebSocketFrameReader;
using boost::asio::ip::tcp;

namespace {

// The server's stall limit.
constexpr uint64_t kStallMs = 20000;
constexpr uint64_t kShare = 64 * 1024;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

class Delivered : public quorlane::transport::RpcTransportMessageListener {
public:
    void messageReceived(std::shared_ptr<RpcTransport>, std::shared_ptr<RpcBaseTransport>,
                         std::shared_ptr<RpcMessageBuffer>& buffer) override {
        check(buffer->position == RpcMessageBuffer::kHeaderRoom && buffer->size <= buffer->capacity &&
              buffer->size - RpcMessageBuffer::kHeaderRoom <= Reader::kMaxMessageLength);
    }
};

struct Loop {
    Loop()
        : io(std::make_shared<boost::asio::io_service>()),
          acceptor(*io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
    // Runs what is ready until nothing is.
    void pump() {
        for (int idle = 0; idle < 3;) {
            idle = io->poll() == 0 ? idle + 1 : 0;
            io->restart();
        }
    }
    std::shared_ptr<boost::asio::io_service> io;
    tcp::acceptor acceptor;
};

Loop& loop() {
    static Loop* shared = new Loop();
    return *shared;
}

// The raw peer's end: masked frames, what the server sends read and dropped.
class Peer {
public:
    explicit Peer(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Peer() { close(); }
    void send(const std::string& bytes) {
        if (m_fd >= 0) {
            (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }
    void frame(uint8_t first, const std::string& payload) {
        std::string out(1, static_cast<char>(first));
        if (payload.size() <= 125) {
            out += static_cast<char>(0x80 | payload.size());
        } else {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>(payload.size() >> 8);
            out += static_cast<char>(payload.size());
        }
        const uint8_t key[4] = {0x0F, 0xA5, 0x3C, 0x81};
        out.append(reinterpret_cast<const char*>(key), 4);
        for (size_t i = 0; i < payload.size(); ++i) {
            out += static_cast<char>(payload[i] ^ key[i & 3]);
        }
        send(out);
    }
    void drain() {
        char sink[4096];
        while (m_fd >= 0 && ::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

const char kRequest[] =
    "GET /quorlane HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorlane\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Loop& l = loop();
    auto whole = std::make_shared<RpcFrameBudget>(2 * kShare);
    auto share = std::make_shared<RpcFrameBudget>(kShare, whole);
    Peer peer(l.acceptor.local_endpoint().port());
    auto socket = std::make_shared<tcp::socket>(*l.io);
    l.acceptor.accept(*socket);
    auto transport = std::make_shared<RpcWebSocketTransport>(
        l.io, std::make_shared<quorlane::protocol::RpcBinaryProtocol>(), socket,
        quorlane::utility::RpcUri("ws://*:1"), 0);
    transport->setFrameBudget(share);
    transport->addMessageListener(std::make_shared<Delivered>());
    transport->startServerSideHandshake();
    peer.send(kRequest);
    for (int i = 0; i < 1000 && transport->getState() != RpcTransportState::CONNECTED; ++i) {
        l.pump();
    }
    check(transport->getState() == RpcTransportState::CONNECTED);
    peer.drain();

    // Once raw bytes went, the frames the peer sends no longer start where the server's do.
    bool aligned = true;
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    auto payload = [&](size_t length) {
        std::string bytes;
        while (bytes.size() < length && bytes.size() < 4 && at < size) {
            bytes += static_cast<char>(data[at++]);
        }
        bytes.resize(length, 'p');
        return bytes;
    };
    auto drop = [&] {
        transport->close();
        check(share->held() == 0);
    };
    while (at < size) {
        const uint8_t op = next() & 7;
        const uint64_t lastByte = transport->unfinishedMessageByteMs();
        bool messageData = false;
        switch (op) {
            case 0: {
                const uint8_t first = next();
                const uint8_t length = next();
                const std::string bytes = payload(length < 128 ? length : (length - 127u) * 128u);
                messageData = !bytes.empty() && (first & 0x08) == 0;
                peer.frame(first, bytes);
                break;
            }
            case 1:
            case 2:
                peer.frame(op == 1 ? 0x89 : 0x8A, payload(next() % 126));
                break;
            case 3: {
                const uint16_t code = static_cast<uint16_t>(1000 + next());
                peer.frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code)});
                break;
            }
            case 4: {
                const size_t wanted = next();
                const size_t count = std::min(wanted, size - at);
                peer.send(std::string(reinterpret_cast<const char*>(data + at), count));
                at += count;
                aligned = false;
                break;
            }
            case 5: {
                tarn_time_advance_ms(static_cast<uint64_t>(next()) * 500);
                const uint64_t since = transport->unfinishedMessageByteMs();
                if (since != 0 && tarn_time_now_ms() - since >= kStallMs) {
                    drop();
                }
                break;
            }
            case 6:
                drop();
                break;
            default:
                peer.close();
                break;
        }
        l.pump();
        peer.drain();
        check(share->held() <= kShare && whole->held() <= 2 * kShare);
        const uint64_t now = transport->unfinishedMessageByteMs();
        if (aligned && !messageData && lastByte != 0 && now != 0) {
            check(now == lastByte);
        }
    }
    transport->close();
    transport->close();
    peer.close();
    l.pump();
    check(share->held() == 0 && whole->held() == 0);
    return 0;
}
