// What one peer can make a stream server hold: connections per address and in all, who makes
// room when the server is full, and the frame budget of messages still arriving, with its share
// per address and the time a message may stall, for TCP and WebSocket connections alike.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/server/RpcTcpServer.h"
#include "quorlane/server/RpcWebSocketServer.h"
#include "quorlane/transport/RpcTcpTransport.h"
#include "rpc/test/BrokerFixture.h"
#include "rpc/test/WsTestPeer.h"
#include "util/SysPath.h"
#include "util/tarn_time.h"

using namespace quorlane;
using namespace testing_rpc;
using boost::asio::local::stream_protocol;

namespace {

using boost::asio::ip::tcp;

// Whether the server ends the peer's connection within kWait (what it sent may come first).
template <typename Socket>
bool endedByServer(Socket& peer) {
    peer.non_blocking(true);
    std::vector<uint8_t> sink(4096);
    return eventually(
        [&] {
            boost::system::error_code error;
            peer.read_some(boost::asio::buffer(sink), error);
            return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
        },
        kWait);
}

const uint8_t kEmptyFrame[4] = {0, 0, 0, 0};

}  // namespace

namespace {

namespace generic = boost::asio::generic;

// A raw peer's connection to a TCP server on 127.0.0.1 (from the loopback address `from`) or to a
// Unix-domain server at path.
generic::stream_protocol::socket rawPeer(boost::asio::io_service& io, uint16_t port, const std::string& from,
                                         const std::string& path) {
    generic::stream_protocol::socket peer(io);
    if (path.empty()) {
        peer.open(generic::stream_protocol(AF_INET, IPPROTO_TCP));
        peer.bind(generic::stream_protocol::endpoint(tcp::endpoint(boost::asio::ip::make_address(from), 0)));
        peer.connect(
            generic::stream_protocol::endpoint(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)));
    } else {
        peer.open(generic::stream_protocol(AF_UNIX, 0));
        peer.connect(generic::stream_protocol::endpoint(stream_protocol::endpoint(util::sysPath(path))));
    }
    return peer;
}

// A call of echo as a peer puts it on the wire: length prefix, then the message.
std::vector<uint8_t> echoCall(int32_t sequenceId, const std::string& text = "busy") {
    protocol::RpcBinaryProtocol wire;
    auto buffer = std::make_shared<transport::RpcMessageBuffer>();
    protocol::RpcMessageHeader header;
    header.serviceId = 1;
    header.functionId = echo::kEcho;
    header.messageType = protocol::RpcMessageType::CALL;
    header.sequenceId = sequenceId;
    wire.writeMessageBegin(*buffer, header);
    echo::TextRecord args;
    args.isSet = true;
    args.value = text;
    args.write(*buffer, &wire);
    wire.writeMessageEnd(*buffer);
    transport::RpcWriteQueueElement frame = transport::RpcTcpTransport::prepareMessage(buffer);
    return std::vector<uint8_t>(frame.data, frame.data + frame.length);
}

// Reads one whole frame; its body length.
template <typename Socket>
uint32_t readFrame(Socket& peer) {
    uint8_t prefix[4];
    boost::asio::read(peer, boost::asio::buffer(prefix));
    uint32_t length =
        (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) | (uint32_t(prefix[2]) << 8) | prefix[3];
    std::vector<uint8_t> body(length);
    boost::asio::read(peer, boost::asio::buffer(body));
    return length;
}

// Whether the server has closed the connection: what it sent is read first, without waiting.
bool closedByServer(tcp::socket& peer) {
    peer.non_blocking(true);
    std::vector<uint8_t> sink(4096);
    for (;;) {
        boost::system::error_code error;
        peer.read_some(boost::asio::buffer(sink), error);
        if (error == boost::asio::error::would_block) {
            return false;
        }
        if (error) {
            return true;  // end of stream, or reset where the server left our frame unread
        }
    }
}

class PeerAddressTest : public testing::TestWithParam<bool> {};

}  // namespace

// The reported lock-out: one device opens more connections than the server serves, each sending
// an empty frame or a valid call. It keeps its share, the rest is refused, and a client on
// another address is answered.
TEST_P(PeerAddressTest, OneAddressHoldsItsShareAndAnotherIsServed) {
    constexpr size_t kShare = server::RpcTcpServer::kMaxConnectionsPerAddress;
    constexpr size_t kFlood = server::RpcTcpServer::kMaxConnections + 6;
    static_assert(kShare * 4 <= server::RpcTcpServer::kMaxConnections, "well below the server's limit");
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    uint16_t port = h.addTcpServer(true, 0);
    const std::string refused = "6|RpcTcpServer|refusedConnection(port: " + std::to_string(port) +
                                ", peer: 127.0.0.2, limit: " + std::to_string(kShare) +
                                " connections per address)";
    const std::vector<uint8_t> frame =
        GetParam() ? echoCall(1) : std::vector<uint8_t>(std::begin(kEmptyFrame), std::end(kEmptyFrame));
    const tcp::endpoint server(boost::asio::ip::address_v4::loopback(), port);
    boost::asio::io_service io;
    std::vector<tcp::socket> attacker;
    for (size_t i = 0; i < kFlood; ++i) {
        attacker.push_back(connectFrom(io, server, "127.0.0.2"));
        boost::system::error_code ignored;  // a refused one may be closed already
        boost::asio::write(attacker.back(), boost::asio::buffer(frame), ignored);
    }
    ASSERT_TRUE(eventually([&] { return h.log->count(refused) == kFlood - kShare; }))
        << h.log->count(refused);

    auto client = echo::EchoClient::connect(h.broker, "tcp://127.0.0.1:" + std::to_string(port) + "/#1");
    EXPECT_EQ(client->echo("served", 2000), "served");
    // Each refusal closed its socket before its log line.
    size_t open = 0;
    for (auto& peer : attacker) {
        open += closedByServer(peer) ? 0 : 1;
    }
    EXPECT_EQ(open, kShare);
    EXPECT_EQ(h.log->count(refused), kFlood - kShare);
}

INSTANTIATE_TEST_SUITE_P(Frames, PeerAddressTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ValidCalls" : "EmptyFrames";
                         });

namespace {

class FullServerTest : public testing::TestWithParam<std::string> {};

}  // namespace

// A full server makes room for a new connection by dropping the one idle longest; empty and
// undecodable frames are no activity, a valid call is. Unix-domain peers have no address of
// their own: one process may fill the server.
TEST_P(FullServerTest, ANewConnectionReplacesTheOneIdleLongest) {
    const bool tcp = GetParam() == "tcp";
    constexpr size_t kMax = server::RpcTcpServer::kMaxConnections;
    constexpr size_t kShare = server::RpcTcpServer::kMaxConnectionsPerAddress;
    BrokerHandle h;  // one I/O thread: the connections' messages are handled in the order sent
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    uint16_t port = 0;
    std::string path;
    std::string uri;
    std::string place;
    if (tcp) {
        port = h.addTcpServer(true, 0);
        uri = "tcp://127.0.0.1:" + std::to_string(port) + "/#1";
        place = "RpcTcpServer|droppedIdleConnection(port: " + std::to_string(port) + ", peer: 127.0.0.10";
    } else {
        path = "/tmp/full.sock";
        h.broker->addUnixDomainSocketServer(path, true, 0);
        uri = "unix://" + path + "#1";
        place = "RpcUnixServer|droppedIdleConnection(path: " + path;
    }
    const std::string dropped = "6|" + place + ", limit: " + std::to_string(kMax) + " connections)";
    const std::string noMessage = "An exception occured";
    boost::asio::io_service io;
    std::vector<generic::stream_protocol::socket> peers;
    for (size_t i = 0; i < kMax; ++i) {
        peers.push_back(rawPeer(io, port, "127.0.0." + std::to_string(10 + i / kShare), path));
        boost::asio::write(peers.back(), boost::asio::buffer(kEmptyFrame));
    }
    ASSERT_TRUE(eventually([&] { return h.log->count(noMessage) == kMax; }));
    ASSERT_EQ(h.log->count("droppedIdleConnection"), 0u);

    // The first connection becomes the last one active; the second stays idle however much
    // it sends that is no message.
    const std::vector<uint8_t> call = echoCall(1);
    boost::asio::write(peers[0], boost::asio::buffer(call));
    EXPECT_GT(readFrame(peers[0]), 0u);
    const uint8_t undecodable[7] = {0, 0, 0, 3, 0xFF, 0xFF, 0xFF};
    boost::asio::write(peers[1], boost::asio::buffer(kEmptyFrame));
    boost::asio::write(peers[1], boost::asio::buffer(undecodable));
    ASSERT_TRUE(eventually([&] { return h.log->count(noMessage) == kMax + 2; }));

    BrokerHandle other;
    auto client = echo::EchoClient::connect(other.broker, uri);
    EXPECT_EQ(client->echo("served", 2000), "served");
    EXPECT_TRUE(h.log->waitFor(dropped));
    EXPECT_TRUE(endedByServer(peers[1]));
    boost::asio::write(peers[0], boost::asio::buffer(call));
    EXPECT_GT(readFrame(peers[0]), 0u);
    EXPECT_EQ(h.log->count("droppedIdleConnection"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, FullServerTest, testing::Values("tcp", "unix"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

namespace {

const char kWsRequest[] =
    "GET /quorlane HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorlane\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// What a WebSocket peer sends while its message waits for its next fragment: nothing, pings, or
// empty fragments; none of it is message data.
enum class Filler { kNothing, kPings, kEmptyFragments };

// How a peer frames its messages: TCP's length prefix, one WebSocket frame, or WebSocket
// fragments of `fragment` bytes (each frame complete, the message not), with a filler.
struct Framing {
    const char* name;
    bool ws;
    size_t fragment;  // 0: one frame
    Filler filler;
};

void PrintTo(const Framing& framing, std::ostream* out) {
    *out << framing.name;
}

// A raw peer of a TCP or WebSocket server on loopback, from a loopback address of its own, in its
// framing (WebSocket frames masked, after the opening handshake).
class FramedPeer {
public:
    FramedPeer(const Framing& framing, uint16_t port, const std::string& from)
        : m_framing(framing), m_peer(testing_ws::RawPeer::connectTo(port, from.c_str())) {}

    // Connected, and the WebSocket handshake answered.
    bool open() {
        return m_peer && (!m_framing.ws ||
                          (m_peer->send(kWsRequest) && m_peer->readHeader().rfind("HTTP/1.1 101 ", 0) == 0));
    }
    // Sends the first `sent` bytes of a message of `length` bytes (both whole MiB), and stops.
    // Without a filler the next fragment is announced: its payload is what never comes; with one
    // a fragment of one byte follows and the message waits for its next frame. False once the
    // server closed the connection.
    bool beginMessage(uint32_t length, uint32_t sent) {
        const std::string part(1u << 20, 'S');
        if (m_framing.fragment != 0) {
            const std::string fragment(m_framing.fragment, 'S');
            for (uint32_t at = 0; at < sent; at += fragment.size()) {
                if (!m_peer->send(testing_ws::makeFrame(at == 0 ? 0x02 : 0x00, fragment, true))) {
                    return false;
                }
            }
            if (m_framing.filler != Filler::kNothing) {
                return m_peer->send(testing_ws::makeFrame(0x00, "S", true));
            }
            return m_peer->send(testing_ws::makeFrame(0x00, "", true, length - sent));
        }
        bool open = true;
        if (m_framing.ws) {
            open = m_peer->send(testing_ws::makeFrame(0x82, "", true, length));
        } else {
            const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                    static_cast<char>(length >> 8), static_cast<char>(length)};
            open = m_peer->send(std::string(prefix, 4));
        }
        for (uint32_t at = 0; open && at < sent; at += part.size()) {
            open = m_peer->send(part);
        }
        return open;
    }
    // A call of echo, whole, in the framing's fragments.
    bool call(int32_t sequenceId, const std::string& text) { return send(framedCall(sequenceId, text)); }
    // The bytes of such a call.
    std::string framedCall(int32_t sequenceId, const std::string& text) const {
        const std::vector<uint8_t> framed = echoCall(sequenceId, text);
        const std::string bytes(framed.begin(), framed.end());
        if (!m_framing.ws) {
            return bytes;
        }
        const std::string body = bytes.substr(4);
        const size_t step = m_framing.fragment == 0 ? body.size() : m_framing.fragment;
        std::string frames;
        for (size_t at = 0; at < body.size(); at += step) {
            const bool last = at + step >= body.size();
            frames += testing_ws::makeFrame((last ? 0x80 : 0) | (at == 0 ? 0x02 : 0x00),
                                            body.substr(at, step), true);
        }
        return frames;
    }
    bool send(const std::string& bytes) { return m_peer->send(bytes); }
    // Sends the framing's filler and waits until the server has read it (the answer to a ping
    // behind it); nothing without a filler or once the connection is closed.
    void fill() {
        if (m_framing.filler == Filler::kNothing) {
            return;
        }
        std::string frames;
        for (int i = 0; i < 3 && m_framing.filler == Filler::kEmptyFragments; ++i) {
            frames += testing_ws::makeFrame(0x00, "", true);
        }
        frames += testing_ws::makeFrame(0x89, "read?", true);
        if (!m_peer->send(frames)) {
            return;
        }
        for (testing_ws::Frame frame = m_peer->readFrame(); frame.opcode != -1 && frame.opcode != 8;
             frame = m_peer->readFrame()) {
            if (frame.opcode == 10 && frame.payload == "read?") {
                return;
            }
        }
    }
    // The body length of the next message; 0 when none came.
    size_t receive() {
        if (m_framing.ws) {
            testing_ws::Frame frame = m_peer->readFrame();
            return frame.opcode == 2 ? frame.payload.size() : 0;
        }
        uint8_t prefix[4];
        if (!m_peer->read(prefix, 4)) {
            return 0;
        }
        std::string body(
            (size_t(prefix[0]) << 24) | (size_t(prefix[1]) << 16) | (size_t(prefix[2]) << 8) | prefix[3],
            '\0');
        return body.empty() || m_peer->read(&body[0], body.size()) ? body.size() : 0;
    }
    // Nothing came from the server, not even the end of the connection.
    bool quiet() {
        pollfd readable{m_peer->fd(), POLLIN, 0};
        return ::poll(&readable, 1, 0) == 0;
    }
    // The server ends the connection within kWait (what it sent may come first).
    bool endedByServer() {
        return m_peer->closedByPeer(static_cast<int>(std::chrono::milliseconds(kWait).count()));
    }
    // Keeps what the server sends waiting: a small receive buffer that is not read.
    void readNothing() {
        const int small = 4096;
        ::setsockopt(m_peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    // Something from the server is waiting to be read.
    bool readable() {
        pollfd readable{m_peer->fd(), POLLIN, 0};
        return ::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1;
    }

private:
    Framing m_framing;
    std::unique_ptr<testing_ws::RawPeer> m_peer;
};

const Framing kFramings[] = {
    {"Tcp", false, 0, Filler::kNothing},
    {"WebSocket", true, 0, Filler::kNothing},
    {"WebSocketFragments", true, 1u << 20, Filler::kNothing},
    {"WebSocketKiBFragments", true, 1024, Filler::kNothing},
    {"WebSocketFragmentsAmidPings", true, 1u << 20, Filler::kPings},
    {"WebSocketFragmentsAmidEmptyFragments", true, 1u << 20, Filler::kEmptyFragments},
};

// The frame budget of a TCP or a WebSocket server, against peers in one framing.
class FrameBudgetTest : public testing::TestWithParam<Framing> {
protected:
    bool ws() const { return GetParam().ws; }
    std::string scheme() const { return ws() ? "ws" : "tcp"; }
    uint16_t addServer(BrokerHandle& h) const {
        return ws() ? h.addWebSocketServer(true, 0) : h.addTcpServer(true, 0);
    }
    std::string tag() const { return ws() ? "RpcWebSocketServer" : "RpcTcpServer"; }
    std::string uri(uint16_t port) const { return scheme() + "://127.0.0.1:" + std::to_string(port) + "/#1"; }
    // What the server holds of its frame budget; empty when it is not found.
    std::function<uint64_t()> heldBy(BrokerHandle& h, uint16_t port) const {
        auto found = h.broker->getServer(scheme() + "://127.0.0.1:" + std::to_string(port) + "/");
        if (auto tcp = std::dynamic_pointer_cast<server::RpcTcpServer>(found)) {
            return [tcp] { return tcp->getUnfinishedFrameBytes(); };
        }
        if (auto ws = std::dynamic_pointer_cast<server::RpcWebSocketServer>(found)) {
            return [ws] { return ws->getUnfinishedFrameBytes(); };
        }
        return nullptr;
    }
};

}  // namespace

// Messages still arriving draw on one budget of the server: a connection whose message cannot
// grow within it is closed with a log line; short messages need none of it. Each sender is on an
// address of its own and stops half-way through the address's share: its message's buffer grows
// to the share.
TEST_P(FrameBudgetTest, UnfinishedLongMessagesAreBoundedAcrossConnections) {
    constexpr uint64_t kBudget = server::RpcTcpServer::kMaxUnfinishedFrameBytes;
    constexpr uint64_t kShare = server::RpcTcpServer::kMaxUnfinishedFrameBytesPerAddress;
    constexpr uint32_t kAnnounced = transport::RpcTcpTransport::kMaxBodyLength;
    constexpr uint32_t kSent = kShare / 2;
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    const uint16_t port = addServer(h);
    const std::string spent = "6|" + tag() + "|frameBudgetSpent(port: " + std::to_string(port) +
                              ", limit: " + std::to_string(kBudget) + " bytes, connection closed)";
    // Together they pass the budget.
    const size_t senders =
        static_cast<size_t>(kBudget / (kShare - transport::RpcArrivingMessage::kFreeBytes)) + 1;
    std::vector<FramedPeer> peers;
    for (size_t i = 0; i < senders; ++i) {
        peers.emplace_back(GetParam(), port, "127.0.0." + std::to_string(20 + i));
        ASSERT_TRUE(peers.back().open());
        (void)peers.back().beginMessage(kAnnounced, kSent);  // one closed for the budget is reset
    }
    EXPECT_TRUE(h.log->waitFor(spent));
    // A call goes through meanwhile.
    auto client = echo::EchoClient::connect(h.broker, uri(port));
    EXPECT_EQ(client->echo("served while the budget is spent"), "served while the budget is spent");
    size_t open = 0;
    for (auto& peer : peers) {
        open += peer.quiet() ? 1 : 0;
    }
    EXPECT_GE(open, 1u);
    EXPECT_LT(open, senders);
}

namespace {

// One peer on several addresses: each connection sends an empty frame or a valid call; then the
// peer closes its oldest connection and opens a new one from the same address, churn times.
struct Crowd {
    const char* name;
    int addresses;
    int perAddress;
    int churn;
    bool calls;
};

const Crowd kCrowds[] = {
    {"EightAddressesOfEightChurningEmptyFrames", 8, 8, 64, false},
    {"EightAddressesOfEightChurningValidCalls", 8, 8, 64, true},
    {"ThirtyTwoAddressesOfTwoEmptyFrames", 32, 2, 0, false},
    {"ThirtyTwoAddressesOfTwoValidCalls", 32, 2, 0, true},
};

void PrintTo(const Crowd& crowd, std::ostream* out) {
    *out << crowd.name;
}

class CrowdTest : public testing::TestWithParam<Crowd> {};

}  // namespace

// A head unit that made one call and now only listens holds fewer connections than the crowd's
// largest address: however many addresses the crowd takes, it cannot have the head unit dropped,
// and a client from a fresh address takes the place of one of the crowd's connections.
TEST_P(CrowdTest, AQuietClientStaysAndAFreshAddressIsServed) {
    const Crowd& crowd = GetParam();
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    const uint16_t port = h.addTcpServer(true, 0);
    const std::string place = "(port: " + std::to_string(port);
    const tcp::endpoint server(boost::asio::ip::address_v4::loopback(), port);
    boost::asio::io_service io;
    tcp::socket quiet = connectFrom(io, server, "127.0.0.2");
    boost::asio::write(quiet, boost::asio::buffer(echoCall(1, "subscribed")));
    ASSERT_GT(readFrame(quiet), 0u);

    // Every connection is taken in or refused, with one log line.
    auto seen = [&] { return h.log->count("onAccept" + place) + h.log->count("refusedConnection" + place); };
    const std::vector<uint8_t> frame =
        crowd.calls ? echoCall(1) : std::vector<uint8_t>(std::begin(kEmptyFrame), std::end(kEmptyFrame));
    std::deque<std::pair<tcp::socket, std::string>> open;
    size_t opened = 0;
    auto connect = [&](const std::string& from) {
        open.emplace_back(connectFrom(io, server, from), from);
        boost::system::error_code ignored;  // a refused one may be closed already
        boost::asio::write(open.back().first, boost::asio::buffer(frame), ignored);
        ++opened;
    };
    for (int a = 1; a <= crowd.addresses; ++a) {
        for (int i = 0; i < crowd.perAddress; ++i) {
            connect("127.0.1." + std::to_string(a));
        }
    }
    ASSERT_TRUE(eventually([&] { return seen() == 1 + opened; })) << seen();
    // The crowd's last connection found the server full, and an address of its own largest.
    EXPECT_EQ(h.log->count("6|RpcTcpServer|refusedConnection" + place + ", peer: 127.0.1." +
                           std::to_string(crowd.addresses) + ", limit: " +
                           std::to_string(server::RpcTcpServer::kMaxConnections) + " connections)"),
              1u);
    for (int i = 0; i < crowd.churn; ++i) {
        std::string from = open.front().second;
        open.pop_front();
        connect(from);
    }
    ASSERT_TRUE(eventually([&] { return seen() == 1 + opened; })) << seen();
    EXPECT_EQ(h.log->count("droppedIdleConnection"), 0u);

    boost::asio::write(quiet, boost::asio::buffer(echoCall(2, "still subscribed")));
    EXPECT_GT(readFrame(quiet), 0u);

    BrokerHandle fresh;
    const auto start = std::chrono::steady_clock::now();
    auto client = echo::EchoClient::connect(fresh.broker, "tcp://127.0.0.1:" + std::to_string(port) + "/#1");
    EXPECT_EQ(client->echo("fresh", 2000), "fresh");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(h.log->count("peer: 127.0.0.2,"), 0u);  // neither dropped nor refused
    std::printf(
        "%s: the quiet client stayed through %zu connections of the crowd; a fresh client was answered "
        "after %lld ms\n",
        crowd.name, opened,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdTest, testing::ValuesIn(kCrowds),
                         [](const testing::TestParamInfo<Crowd>& info) { return info.param.name; });

// A connection whose peer is gone before it is accepted has no address to be counted under: it
// is refused, and the next client is counted as the first.
TEST(TcpServer, AConnectionWithoutAReadablePeerAddressIsRefused) {
    BrokerHandle h;  // one I/O thread: the server's accepts run on it
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    const uint16_t port = h.addTcpServer(true, 0);
    const tcp::endpoint server(boost::asio::ip::address_v4::loopback(), port);
    boost::asio::io_service io;
    // The server's loop waits while a peer connects and resets the connection.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    h.broker->getDefaultIoService()->post([&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    tcp::socket gone = connectFrom(io, server, "127.0.0.30");
    gone.set_option(boost::asio::socket_base::linger(true, 0));
    gone.close();  // a reset: a destructor would drop the linger option
    release.set_value();
    EXPECT_TRUE(
        h.log->waitFor("6|RpcTcpServer|refusedConnection(port: " + std::to_string(port) + ", error: "));

    auto client = echo::EchoClient::connect(h.broker, "tcp://127.0.0.1:" + std::to_string(port) + "/#1");
    EXPECT_EQ(client->echo("counted"), "counted");
    EXPECT_EQ(h.log->count("onAccept(port: " + std::to_string(port)), 1u);
    EXPECT_TRUE(h.log->contains("onAccept(port: " + std::to_string(port) + ", clients: 1)"));
}

// One address stalls long messages on all its connections: it holds no more than its share of
// the frame budget, another client's long call is answered meanwhile, and once a message has
// gone without a byte for the time allowed, its connection is closed and the budget is whole.
TEST_P(FrameBudgetTest, StalledLongMessagesHoldTheirAddressShareUntilTheirTimeRunsOut) {
    constexpr size_t kConnections = server::RpcTcpServer::kMaxConnectionsPerAddress;
    constexpr uint64_t kShare = server::RpcTcpServer::kMaxUnfinishedFrameBytesPerAddress;
    constexpr uint64_t kStallMs = server::RpcTcpServer::kMaxMessageStallMs;
    constexpr uint32_t kAnnounced = 16u << 20;
    // The buffer of a message with this much in grows to the share (beyond the free bytes) once
    // all of it is in.
    constexpr uint32_t kSent = kShare / 2;
    constexpr uint64_t kHeld = kShare - transport::RpcArrivingMessage::kFreeBytes;
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    const uint16_t port = addServer(h);
    const std::function<uint64_t()> held = heldBy(h, port);
    ASSERT_TRUE(held);
    const std::string place = "(port: " + std::to_string(port) + ", peer: 127.0.0.40, limit: ";
    const std::string shareSpent = "6|" + tag() + "|frameBudgetSpent" + place + std::to_string(kShare) +
                                   " bytes per address, connection closed)";
    const std::string stalled =
        "6|" + tag() + "|stalledMessage" + place + std::to_string(kStallMs) + " ms, connection closed)";
    std::vector<FramedPeer> stalling;
    for (size_t i = 0; i < kConnections; ++i) {
        stalling.emplace_back(GetParam(), port, "127.0.0.40");
        ASSERT_TRUE(stalling.back().open());
        (void)stalling.back().beginMessage(kAnnounced, kSent);  // one closed for the share is reset
    }
    // One message holds the share with all its bytes in; each other one was closed when it asked
    // for more.
    ASSERT_TRUE(eventually([&] { return h.log->count(shareSpent) == kConnections - 1 && held() == kHeld; }))
        << h.log->count(shareSpent) << " closed, " << held() << " bytes held";

    BrokerHandle other;
    auto client = echo::EchoClient::connect(other.broker, uri(port));
    const std::string longText(100 * 1024, 'l');
    EXPECT_EQ(client->echo(longText), longText);
    EXPECT_EQ(h.log->count("stalledMessage"), 0u);

    // What carries no message data is no progress: a filler keeps no message alive.
    for (int quarter = 0; quarter < 4; ++quarter) {
        EXPECT_EQ(h.log->count("stalledMessage"), 0u);
        tarn_time_advance_ms(kStallMs / 4);
        for (auto& peer : stalling) {
            if (quarter < 3) {
                peer.fill();
            }
        }
    }
    EXPECT_TRUE(h.log->waitFor(stalled));
    EXPECT_TRUE(eventually([&] { return held() == 0; })) << held();
    for (auto& peer : stalling) {
        EXPECT_TRUE(peer.endedByServer());
    }
    EXPECT_EQ(h.log->count("stalledMessage"), 1u);

    // The address is served again, its long calls too.
    FramedPeer again(GetParam(), port, "127.0.0.40");
    ASSERT_TRUE(again.open());
    ASSERT_TRUE(again.call(1, longText));
    EXPECT_GT(again.receive(), longText.size());
}

INSTANTIATE_TEST_SUITE_P(Framings, FrameBudgetTest, testing::ValuesIn(kFramings),
                         [](const testing::TestParamInfo<Framing>& info) { return info.param.name; });

namespace {

int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

// A long call in fragments of 1 KiB costs about what it costs in one frame: its message is not
// copied once per fragment. Both are timed in the same run, twice, and the faster of each counts.
TEST(WebSocketServer, ALongCallInSmallFragmentsCostsAboutWhatItCostsInOneFrame) {
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    const uint16_t port = h.addWebSocketServer(true, 0);
    FramedPeer oneFrame(Framing{"WebSocket", true, 0, Filler::kNothing}, port, "127.0.0.60");
    FramedPeer fragments(Framing{"WebSocketKiBFragments", true, 1024, Filler::kNothing}, port, "127.0.0.61");
    ASSERT_TRUE(oneFrame.open());
    ASSERT_TRUE(fragments.open());
    const std::string text(2u << 20, 't');
    int64_t oneFrameMs = INT64_MAX;
    int64_t fragmentsMs = INT64_MAX;
    for (int32_t round = 1; round <= 2; ++round) {
        for (FramedPeer* peer : {&oneFrame, &fragments}) {
            const std::string call = peer->framedCall(round, text);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(peer->send(call));
            ASSERT_GT(peer->receive(), text.size());
            int64_t& best = peer == &oneFrame ? oneFrameMs : fragmentsMs;
            best = std::min(best, msSince(start));
        }
    }
    std::printf("a 2 MiB echo call took %lld ms in 1 KiB fragments, %lld ms in one frame\n",
                static_cast<long long>(fragmentsMs), static_cast<long long>(oneFrameMs));
    EXPECT_LE(fragmentsMs, 3 * oneFrameMs + 100);
}

// A WebSocket connection that the server drops gives back what its message holds at once, as a
// TCP connection does, even while its close frame cannot be written (its peer reads nothing):
// a new connection from the address finds the address's share whole.
TEST(WebSocketServer, ADroppedConnectionGivesBackWhatItsMessageHoldsAtOnce) {
    constexpr uint64_t kStallMs = server::RpcWebSocketServer::kMaxMessageStallMs;
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    const uint16_t port = h.addWebSocketServer(true, 0);
    auto server = std::dynamic_pointer_cast<server::RpcWebSocketServer>(
        h.broker->getServer("ws://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(server);
    FramedPeer peer(Framing{"WebSocketFragments", true, 1u << 20, Filler::kNothing}, port, "127.0.0.62");
    ASSERT_TRUE(peer.open());
    peer.readNothing();
    // The answer to a long call fills what the sockets take; the rest waits to be written.
    ASSERT_TRUE(peer.call(1, std::string(1u << 20, 'r')));
    ASSERT_TRUE(peer.readable());
    // With its first MiB in, the message's buffer grows for the next fragment.
    ASSERT_TRUE(peer.beginMessage(16u << 20, 1u << 20));
    ASSERT_TRUE(eventually([&] {
        return server->getUnfinishedFrameBytes() == (2u << 20) - transport::RpcArrivingMessage::kFreeBytes;
    }));

    tarn_time_advance_ms(kStallMs);
    ASSERT_TRUE(h.log->waitFor("stalledMessage(port: " + std::to_string(port) + ", peer: 127.0.0.62"));
    EXPECT_EQ(server->getUnfinishedFrameBytes(), 0u);
    EXPECT_EQ(server->getConnectionCount(), 0u);
}
