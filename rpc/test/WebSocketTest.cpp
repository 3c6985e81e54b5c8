// WebSocket transport against a raw socket peer: both handshakes, crafted frames, framing sizes,
// the closing handshake, sends before the handshake and reconnection settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcArrivingMessage.h"
#include "quorlane/transport/RpcFrameBudget.h"
#include "quorlane/transport/RpcWebSocketTransport.h"
#include "quorlane/utility/RpcHashUtils.h"
#include "quorlane/utility/RpcWebUtils.h"
#include "rpc/test/WsReassembly.h"
#include "rpc/test/WsTestPeer.h"
#include "util/tarn_time.h"

using namespace testing_ws;
using boost::asio::ip::tcp;
using quorlane::exceptions::RpcErrorCode;
using quorlane::exceptions::RpcException;
using quorlane::transport::RpcTransportState;
using quorlane::transport::RpcWebSocketTransport;

namespace {

// The key is the sample key of the WebSocket standard, whose accept value is well known; the
// handshake table compares with that value. The refused requests are made from this text by one
// replacement each.
const char kRequest[] =
    "GET /quorlane HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorlane\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// Replaces the first occurrence only. Text without a match comes back unchanged, so a misspelt
// pattern in a refusal case shows up as a request that is accepted.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The accept value for a key: SHA-1 over the key and the fixed string, then base64 of the 20
// digest bytes, which gives 28 characters.
std::string accept(const std::string& key) {
    uint8_t digest[20];
    quorlane::utility::RpcHashUtils::computeSHA1Hash(key + RpcWebSocketTransport::WS_MAGIC_STRING, digest);
    return quorlane::utility::RpcWebUtils::base64_encode(digest, 20);
}

// Turns the enumerator into an int so that it compares with the result of errorOf().
int code(RpcErrorCode::type c) {
    return static_cast<int>(c);
}

// The error code of the RpcException that f throws, or 0 when f returns normally. Exceptions of
// other types pass through and fail the test.
template <typename F>
int errorOf(F f) {
    try {
        f();
    } catch (const RpcException& e) {
        return e.errorCode;
    }
    return 0;
}

// A server-side transport on an accepted loopback socket, with a raw client peer.
class WsServerSideTest : public testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port; port() reads it back for the peer.
        m_acceptor.open(tcp::v4());
        m_acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_acceptor.listen();
    }
    void TearDown() override {
        // The transport is null when a test ended before connect() had made one.
        if (m_transport) {
            // The second close ends a closing handshake the first one started.
            m_transport->close();
            m_transport->close();
        }
        m_peer.reset();
    }
    uint16_t port() { return m_acceptor.local_endpoint().port(); }

    // Connects the raw peer and makes the transport; the handshake starts when start is true.
    void connect(bool start = true) {
        // The peer can connect before accept() is called because the system completes the
        // connection in the listen queue; one thread can therefore do both steps in turn.
        m_peer = RawPeer::connectTo(port());
        ASSERT_TRUE(m_peer);
        auto socket = std::make_shared<tcp::socket>(*m_io.io);
        m_acceptor.accept(*socket);
        m_transport = std::make_shared<RpcWebSocketTransport>(
            m_io.io, std::make_shared<quorlane::protocol::RpcBinaryProtocol>(), socket,
            quorlane::utility::RpcUri("ws://*:1"), 4);
        // The recorder current at this moment is attached. A test that wants a fresh record
        // replaces m_recorder before it calls connect() or open(), not after.
        m_transport->addMessageListener(m_recorder);
        m_transport->addEventListener(m_recorder);
        if (start) {
            m_transport->startServerSideHandshake();
        }
    }
    // Connects and completes the handshake.
    void open() {
        // A failed ASSERT in here leaves this helper and not the calling test.
        connect();
        ASSERT_TRUE(m_peer->send(kRequest));
        std::string response = m_peer->readHeader();
        ASSERT_NE(response.find("HTTP/1.1 101 "), std::string::npos) << response;
        ASSERT_TRUE(m_recorder->waitState(RpcTransportState::CONNECTED));
    }

    // Declared first because the acceptor is constructed from it; members are destroyed in reverse
    // order, so it also outlives the acceptor.
    IoThread m_io;
    tcp::acceptor m_acceptor{*m_io.io};
    std::unique_ptr<RawPeer> m_peer;
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
    std::shared_ptr<RpcWebSocketTransport> m_transport;
};

}  // namespace

TEST_F(WsServerSideTest, HandshakeAcceptAndRefuseTable) {
    struct Case {
        std::string request;
        bool accepted;
    };
    const std::string request = kRequest;
    // One change per case. Accepted are a Connection list that contains Upgrade and another letter
    // case in the Upgrade value. Refused are, among others, a query behind the path and a protocol
    // list, even though that list contains quorlane.
    const Case cases[] = {
        {request, true},
        {replaced(request, "Connection: Upgrade", "Connection: keep-alive, Upgrade"), true},
        {replaced(request, "Upgrade: websocket", "Upgrade: WebSocket"), true},
        {replaced(request, "/quorlane", "/quorlane?x"), false},
        {replaced(request, "Host: 127.0.0.1\r\n", ""), false},
        {replaced(request, "Version: 13", "Version: 8"), false},
        {replaced(request, "Protocol: quorlane", "Protocol: chat, quorlane"), false},
        {replaced(request, "GET", "POST"), false},
        {replaced(request, "HTTP/1.1", "HTTP/1.0"), false},
        {replaced(request, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Key:"), false},
        {replaced(request, "Connection: Upgrade", "Connection: close"), false},
    };
    for (const auto& c : cases) {
        // A new recorder for each case: the states recorded in the case before would otherwise
        // satisfy waitState() at once.
        m_recorder = std::make_shared<Recorder>();
        connect();
        ASSERT_TRUE(m_peer->send(c.request));
        std::string response = m_peer->readHeader();
        if (c.accepted) {
            EXPECT_NE(response.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << c.request;
            // Written out rather than computed with accept(), so the transport's hash is checked
            // against a value that does not come from the same utilities.
            EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                      std::string::npos);
            EXPECT_NE(response.find("Sec-WebSocket-Protocol: quorlane\r\n"), std::string::npos);
            EXPECT_TRUE(m_recorder->waitState(RpcTransportState::CONNECTED));
        } else {
            // Compared as a whole: the refusal is a status line and the blank line, with no header
            // fields.
            EXPECT_EQ(response, "HTTP/1.1 400 Bad Request\r\n\r\n") << c.request;
            EXPECT_TRUE(m_peer->closedByPeer());
            EXPECT_TRUE(m_recorder->waitState(RpcTransportState::DISCONNECTED));
        }
        m_transport->close();
    }
}

TEST_F(WsServerSideTest, HandshakeInPiecesWithFrameBehindAndOversizedHeader) {
    // In three segments, with the first frame in the same segment as the blank line.
    connect();
    // The cuts fall inside words: the first 10 bytes are "GET /quorl", and the second piece ends
    // after "Connectio". The pauses give each piece time to arrive by itself, so the transport has
    // to collect the header over several reads.
    std::string request = kRequest;
    ASSERT_TRUE(m_peer->send(request.substr(0, 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(m_peer->send(request.substr(10, 60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(m_peer->send(request.substr(70) + makeFrame(0x82, "first", true)));
    EXPECT_NE(m_peer->readHeader().find(" 101 "), std::string::npos);
    // The frame came in behind the blank line, so this fails if the bytes left over from reading
    // the header are dropped.
    ASSERT_TRUE(m_recorder->waitMessages(1));
    EXPECT_EQ(m_recorder->messages()[0], "first");
    m_transport->close();

    // A header that does not fit in 1024 bytes fails the connection without an answer.
    m_recorder = std::make_shared<Recorder>();
    connect();
    // The host value alone, with 1100 characters, is over the limit, whatever the other fields
    // add.
    ASSERT_TRUE(m_peer->send(replaced(kRequest, "Host: 127.0.0.1", "Host: " + std::string(1100, 'h'))));
    EXPECT_TRUE(m_peer->closedByPeer());
    EXPECT_TRUE(m_recorder->waitState(RpcTransportState::DISCONNECTED));
}

TEST_F(WsServerSideTest, NothingIsSentBeforeTheHandshakeCompleted) {
    // The transport has its connected socket but no handshake yet, a state that the other tests
    // pass through too quickly to look at.
    connect(false);
    EXPECT_EQ(errorOf([&] { m_transport->sendMessage(message("early")); }),
              code(RpcErrorCode::E_TRANSPORT_NOT_OPEN));
    EXPECT_EQ(m_transport->getState(), RpcTransportState::CONNECTING);
    EXPECT_EQ(m_transport->getRemoteId(), "");
    m_transport->startServerSideHandshake();
    ASSERT_TRUE(m_peer->send(kRequest));
    EXPECT_NE(m_peer->readHeader().find(" 101 "), std::string::npos);
    ASSERT_TRUE(m_recorder->waitState(RpcTransportState::CONNECTED));
    m_transport->sendMessage(message("late"));
    // This is the first frame after the response and it carries "late": the refused "early" was
    // not kept and sent afterwards.
    Frame frame = m_peer->readFrame();
    EXPECT_EQ(frame.opcode, 2);
    // In the WebSocket protocol a server sends its frames unmasked and a client masks its own.
    EXPECT_FALSE(frame.masked);
    EXPECT_EQ(frame.payload, "late");
    // Only the beginning is compared, since the peer's own port is chosen by the system.
    EXPECT_EQ(m_transport->getRemoteId().rfind("ws://127.0.0.1:", 0), 0u);
    EXPECT_EQ(errorOf([&] { m_transport->setAutoReconnectRetries(1); }),
              code(RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT));
}

TEST_F(WsServerSideTest, CraftedFramesCloseWithTheirCode) {
    struct Case {
        const char* what;
        std::string frames;
        int code;
        bool dropped;  // connection dropped right after the close frame
    };
    // In the first byte 0x80 marks the last fragment and the low four bits are the opcode: 0
    // continuation, 1 text, 2 binary, 9 ping. In the second byte 0x80 is the mask flag, so fe
    // means masked with length code 126, which a control frame may not use. The 20 MiB case
    // announces 20971521 bytes and sends none of them, so the header alone must be enough to
    // refuse it.
    const Case cases[] = {
        {"continuation without start", makeFrame(0x80, "x", true), 1002, false},
        {"text frame", makeFrame(0x81, "hello", true), 1003, false},
        {"unmasked client frame", std::string("\x82\x00", 2), 1002, true},
        {"20 MiB + 1", makeFrame(0x82, "", true, 20971521), 1009, true},
        // Only the two first bytes: the frame is refused on them (nothing unread, no reset).
        {"control frame over 125 bytes", std::string("\x89\xfe", 2), 1002, true},
        {"fragmented control frame", std::string("\x09\x81", 2), 1002, true},
        {"binary inside a fragmented message", makeFrame(0x02, "a", true) + makeFrame(0x82, "b", true), 1002,
         false},
    };
    for (const auto& c : cases) {
        m_recorder = std::make_shared<Recorder>();
        // Each case ends with its connection closed, so each needs a new connection and handshake.
        open();
        ASSERT_TRUE(m_peer->send(c.frames));
        Frame frame = m_peer->readFrame();
        EXPECT_EQ(closeCode(frame), c.code) << c.what;
        if (c.dropped) {
            EXPECT_TRUE(m_peer->closedByPeer()) << c.what;
        } else {
            // Orderly: sends are refused, and the peer's answering close ends the connection.
            EXPECT_EQ(errorOf([&] { m_transport->sendMessage(message("x")); }),
                      code(RpcErrorCode::E_TRANSPORT_NOT_OPEN));
            ASSERT_TRUE(m_peer->send(makeFrame(0x88, frame.payload, true)));
            EXPECT_TRUE(m_peer->closedByPeer()) << c.what;
        }
        EXPECT_TRUE(m_recorder->waitState(RpcTransportState::DISCONNECTED)) << c.what;
        // Nothing is delivered from a broken sequence, neither the "a" that began a message nor
        // the "b" that interrupted it.
        EXPECT_TRUE(m_recorder->messages().empty()) << c.what;
    }
}

TEST_F(WsServerSideTest, PingFragmentsCloseAndLimit) {
    open();
    // A pong carries the ping's payload; a pong from the peer is ignored.
    ASSERT_TRUE(m_peer->send(makeFrame(0x89, "are you there", true) + makeFrame(0x8A, "late pong", true)));
    // The pong sent by the peer gets no frame in return; an answer to it would turn up at the next
    // readFrame() below.
    Frame pong = m_peer->readFrame();
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "are you there");

    // Fragments are delivered as one message, in order; a ping between fragments is answered.
    ASSERT_TRUE(m_peer->send(makeFrame(0x02, "ab", true) + makeFrame(0x00, "", true) +
                             makeFrame(0x89, "", true) + makeFrame(0x00, std::string(3000, 'c'), true) +
                             makeFrame(0x80, "d", true)));
    // The pong is read although the message around the ping is unfinished when the ping arrives:
    // control frames are handled without waiting for the last fragment.
    EXPECT_EQ(m_peer->readFrame().opcode, 10);
    ASSERT_TRUE(m_recorder->waitMessages(1));
    // 2 + 0 + 3000 + 1 bytes: the empty fragment adds nothing and does not end the message.
    EXPECT_EQ(m_recorder->messages()[0], "ab" + std::string(3000, 'c') + "d");

    // Exactly 20 MiB is delivered.
    std::string big(20971520, 'z');
    // One differing byte in an otherwise uniform payload, so that data moved to another place can
    // be noticed.
    big[12345] = 'y';
    ASSERT_TRUE(m_peer->send(makeFrame(0x82, big, true)));
    // The count includes the fragmented message from before, hence 2, and the big message at index
    // 1.
    ASSERT_TRUE(m_recorder->waitMessages(2, 30000));
    EXPECT_TRUE(m_recorder->messages()[1] == big);

    // The peer closes with 1001: answered with 1001, then dropped.
    ASSERT_TRUE(m_peer->send(makeFrame(0x88, std::string("\x03\xe9", 2), true)));
    // The code is the first two payload bytes, high byte first: 03 e9 is 3 * 256 + 233 = 1001.
    EXPECT_EQ(closeCode(m_peer->readFrame()), 1001);
    EXPECT_TRUE(m_peer->closedByPeer());
    EXPECT_TRUE(m_recorder->waitState(RpcTransportState::DISCONNECTED));
}

TEST_F(WsServerSideTest, CloseStartsTheClosingHandshake) {
    open();
    m_transport->close();
    EXPECT_EQ(closeCode(m_peer->readFrame()), 1000);
    // The state stays CONNECTED until the closing handshake is over, so it does not tell whether a
    // send is still possible; the refused send below shows that it is not.
    EXPECT_EQ(m_transport->getState(), RpcTransportState::CONNECTED) << "closing";
    EXPECT_EQ(errorOf([&] { m_transport->sendMessage(message("x")); }),
              code(RpcErrorCode::E_TRANSPORT_NOT_OPEN));
    // A close with a reason is answered by the end of the connection (this side started).
    ASSERT_TRUE(m_peer->send(makeFrame(0x88, std::string("\x03\xe8", 2) + "bye", true)));
    EXPECT_TRUE(m_peer->closedByPeer());
    EXPECT_TRUE(m_recorder->waitState(RpcTransportState::DISCONNECTED));
}

TEST(WsFramingTest, HeaderSizes) {
    struct Case {
        uint32_t length;
        uint32_t server;
        uint32_t client;
    };
    // Two bytes, plus 2 or 8 for a longer length, plus 4 for the mask key on the client side. For
    // 126 bytes that is 2 + 2 = 4 and 8; for 65536 it is 2 + 8 = 10 and 14.
    const Case cases[] = {{0, 2, 6}, {125, 2, 6}, {126, 4, 8}, {65535, 4, 8}, {65536, 10, 14}};
    for (const auto& c : cases) {
        for (bool serverSide : {true, false}) {
            auto buffer = message(std::string(c.length, 'm'));
            auto element = RpcWebSocketTransport::prepareMessage(buffer, serverSide);
            // The element's length covers header and payload, so the difference is the header
            // alone.
            EXPECT_EQ(element.length - c.length, serverSide ? c.server : c.client) << c.length;
            EXPECT_EQ(static_cast<uint8_t>(element.data[0]), 0x82);
            EXPECT_EQ((static_cast<uint8_t>(element.data[1]) & 0x80) != 0, !serverSide);
        }
    }
}

namespace {

// A client-side transport against a raw server peer.
class WsClientSideTest : public testing::Test {
protected:
    void SetUp() override {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0 from the initialisation, so bind() takes a free one and getsockname()
        // below reports which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(m_listen, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // The transport is made but not opened: each test decides when the first connection
        // attempt starts.
        m_transport = std::make_shared<RpcWebSocketTransport>(
            m_io.io, std::make_shared<quorlane::protocol::RpcBinaryProtocol>(),
            quorlane::utility::RpcUri("ws://127.0.0.1:" + std::to_string(m_port) + "/#1"));
        m_transport->addMessageListener(m_recorder);
        m_transport->addEventListener(m_recorder);
    }
    void TearDown() override {
        // Two calls, as in the server fixture: the first may just start a closing handshake, and
        // the second ends it.
        m_transport->close();
        m_transport->close();
        ::close(m_listen);
    }
    std::unique_ptr<RawPeer> acceptPeer(int timeoutMs = 5000) {
        // Waiting with poll() puts a limit on accept(), so a connection that does not come gives a
        // null pointer instead of a hanging test. The reconnection test also uses this to show
        // that no attempt is made.
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return nullptr;
        }
        return std::make_unique<RawPeer>(::accept(m_listen, nullptr, nullptr));
    }

    IoThread m_io;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
    std::shared_ptr<RpcWebSocketTransport> m_transport;
};

}  // namespace

TEST_F(WsClientSideTest, ResponseAcceptAndRefuseTable) {
    // The accepted response uses the looser forms on purpose: "WebSocket" in mixed case and
    // Upgrade as the second entry of the Connection list.
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n"
        "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Protocol: quorlane\r\n"
        "Sec-WebSocket-Accept: " +
        accept(RpcWebSocketTransport::WS_CLIENT_KEY) + "\r\n\r\n";
    struct Case {
        std::string response;
        bool accepted;
    };
    // The protocol name is compared with its letter case, so "Quorlane" is refused, unlike the
    // mixed case in the Upgrade field. An accept value that is wrong and one that is absent are
    // refused alike.
    const Case cases[] = {
        {good, true},
        {replaced(good, "Protocol: quorlane", "Protocol: Quorlane"), false},
        {replaced(good, "101 Switching Protocols", "200 OK"), false},
        {replaced(good, "Sec-WebSocket-Accept: ", "Sec-WebSocket-Accept: x"), false},
        {replaced(good, "Sec-WebSocket-Accept: " + accept(RpcWebSocketTransport::WS_CLIENT_KEY) + "\r\n", ""),
         false},
    };
    for (const auto& c : cases) {
        // One transport serves the whole table: it is opened here again after the close at the end
        // of the case before.
        m_transport->open();
        EXPECT_EQ(errorOf([&] { m_transport->sendMessage(message("early")); }),
                  code(RpcErrorCode::E_TRANSPORT_NOT_OPEN));
        auto peer = acceptPeer();
        ASSERT_TRUE(peer);
        std::string request = peer->readHeader();
        // The Host field carries the address without the port, although the URI names one.
        EXPECT_EQ(request.rfind("GET /quorlane HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u) << request;
        // The client key is a constant, which is why the matching accept value could be computed
        // before any request was read.
        EXPECT_NE(request.find(std::string("Sec-WebSocket-Key: ") + RpcWebSocketTransport::WS_CLIENT_KEY),
                  std::string::npos);
        // The response and a first frame in one segment.
        ASSERT_TRUE(peer->send(c.response + makeFrame(0x82, "hi", false)));
        if (c.accepted) {
            EXPECT_NO_THROW(m_transport->waitForConnection());
            // The "hi" frame arrived together with the response, so this fails if the bytes behind
            // the header are lost.
            ASSERT_TRUE(m_recorder->waitMessages(1));
            m_transport->sendMessage(message("masked"));
            Frame frame = peer->readFrame();
            EXPECT_TRUE(frame.masked);
            EXPECT_EQ(frame.payload, "masked");
            // A server frame that is masked is a protocol error: close 1002 and drop.
            ASSERT_TRUE(peer->send(makeFrame(0x82, "x", true)));
            EXPECT_EQ(closeCode(peer->readFrame()), 1002);
            EXPECT_TRUE(peer->closedByPeer());
        } else {
            EXPECT_EQ(errorOf([&] { m_transport->waitForConnection(); }),
                      code(RpcErrorCode::E_TRANSPORT_CAN_NOT_CONNECT))
                << c.response;
        }
        m_transport->close();
    }
}

TEST_F(WsClientSideTest, ReconnectSettingsAndAttempts) {
    // 99 is refused and 100 is taken, so 100 is the lowest interval.
    EXPECT_EQ(errorOf([&] { m_transport->setAutoReconnectInterval(99); }),
              code(RpcErrorCode::E_TRANSPORT_RECONNECT_INTERVAL_OUT_OF_RANGE));
    m_transport->setAutoReconnectInterval(100);
    EXPECT_EQ(m_transport->getAutoReconnectInterval(), 100u);
    // A negative count is stored as -1, whatever its size.
    m_transport->setAutoReconnectRetries(-5);
    EXPECT_EQ(m_transport->getAutoReconnectRetries(), -1);
    // Giving retries to a closed transport starts connecting without a call to open(), as the next
    // step relies on. The setting of -1 is therefore ended and put to 0 before attempts are
    // counted.
    m_transport->close();
    m_transport->setAutoReconnectRetries(0);

    // Two retries given to a closed transport: two attempts, interval apart, then it gives up.
    m_transport->setAutoReconnectRetries(2);
    // Each attempt is accepted and refused with 403, so each one fails in the handshake and not in
    // the TCP connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto peer = acceptPeer();
        ASSERT_TRUE(peer) << attempt;
        peer->readHeader();
        peer->send("HTTP/1.1 403 Forbidden\r\n\r\n");
    }
    EXPECT_EQ(errorOf([&] { m_transport->waitForConnection(); }),
              code(RpcErrorCode::E_TRANSPORT_CAN_NOT_CONNECT));
    // A null pointer after 400 ms without a connection is the expected result here.
    EXPECT_FALSE(acceptPeer(400)) << "no third attempt";
}

TEST_F(WsServerSideTest, ServerPingsOnItsTimer) {
    // 60 s scaled to 120 ms.
    tarn_time_set_scale(0.002);
    // The connection is made after the scale is set, so that its ping timer already runs on the
    // shortened time.
    open();
    Frame ping = m_peer->readFrame(3000);
    tarn_time_set_scale(0);
    EXPECT_EQ(ping.opcode, 9);
    EXPECT_FALSE(ping.masked);
    EXPECT_EQ(ping.payload, "");
    // Pongs are not awaited: the connection stays open without one.
    m_transport->sendMessage(message("after ping"));
    Frame next = m_peer->readFrame();
    // More pings may have been sent before the message, so they are skipped until another frame
    // comes.
    while (next.opcode == 9) {
        next = m_peer->readFrame();
    }
    EXPECT_EQ(next.payload, "after ping");
}

namespace {

using quorlane::transport::RpcArrivingMessage;
using quorlane::transport::RpcFrameBudget;
using quorlane::transport::RpcMessageBuffer;
using testing_ws::reassemble;
using testing_ws::Reassembly;

}  // namespace

// A message in many fragments moves as often as in one frame: its buffer doubles, within the
// message limit and what the budget has room for, instead of growing to each fragment's end.
TEST(WsFrameReaderTest, AMessageInFragmentsMovesAsOftenAsInOneFrame) {
    constexpr size_t kKiB = 1024;
    constexpr size_t kMiB = 1024 * kKiB;
    // A fragment size of 0 stands for a single frame. The last field is an upper limit, so fewer
    // buffers pass as well.
    struct Case {
        const char* name;
        size_t length;
        size_t fragment;
        uint64_t share;  // 0: no budget
        size_t buffers;  // at most
    };
    // 16 KiB to 4 MiB: 9 buffers.
    const Case cases[] = {
        {"4 MiB in one frame", 4 * kMiB, 0, 0, 9},
        {"4 MiB in 1 KiB fragments", 4 * kMiB, kKiB, 0, 9},
        {"4 MiB in 64 KiB fragments", 4 * kMiB, 64 * kKiB, 0, 9},
        {"4 MiB in 1 KiB fragments on an 8 MiB share", 4 * kMiB, kKiB, 8 * kMiB, 9},
        {"4.5 MiB in 1 KiB fragments on a 4.5 MiB share", 4 * kMiB + 512 * kKiB, kKiB, 4 * kMiB + 512 * kKiB,
         10},
    };
    for (const Case& c : cases) {
        std::string payload(c.length, '\0');
        for (size_t i = 0; i < payload.size(); ++i) {
            // The second term shifts the pattern every 4096 bytes: byte 0 is 0 and byte 4096 is 1.
            // Without it the bytes would repeat every 256, and exchanged blocks would look right.
            payload[i] = static_cast<char>(i * 7 + i / 4096);
        }
        // The share draws on a budget four times its size, so the share is the limit that counts.
        // In the cases without a budget both are 0 and are not given to the message.
        auto whole = std::make_shared<RpcFrameBudget>(4 * c.share);
        auto share = std::make_shared<RpcFrameBudget>(c.share, whole);
        RpcArrivingMessage arriving;
        if (c.share != 0) {
            arriving.setBudget(share);
        }
        const Reassembly got = reassemble(payload, c.fragment, arriving);
        ASSERT_TRUE(got.message) << c.name;
        // The buffer keeps kHeaderRoom bytes free in front of the payload and counts them in its
        // size, so they are subtracted here and skipped in the comparison below.
        EXPECT_EQ(got.message->size - RpcMessageBuffer::kHeaderRoom, c.length) << c.name;
        EXPECT_EQ(
            std::memcmp(got.message->data.get() + RpcMessageBuffer::kHeaderRoom, payload.data(), c.length), 0)
            << c.name;
        // Growing to the end of each 1 KiB fragment would take thousands of buffers for 4 MiB, far
        // above these limits.
        EXPECT_LE(got.buffers, c.buffers) << c.name;
        // The finished message is still alive here, yet the share holds nothing: the budget counts
        // unfinished messages, and completion gives back what was reserved.
        EXPECT_EQ(share->held(), 0u) << c.name;
    }
}
