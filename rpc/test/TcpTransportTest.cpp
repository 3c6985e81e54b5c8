// TCP transport on real loopback sockets: framing against a raw peer, both directions,
// the client's connection and reconnection series, and a multi-thread send stress.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcTcpTransport.h"
#include "quorlane/utility/RpcIoServicePool.h"

using namespace quorlane;
using namespace quorlane::transport;
using boost::asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

namespace {

// Only a failing test uses up this time; a wait ends as soon as its condition holds.
constexpr auto kWait = std::chrono::seconds(10);

// Records messages and status changes; waits for a count of either.
class TransportRecorder : public RpcTransportMessageListener, public RpcTransportEventListener {
public:
    // Runs on an I/O thread while the test thread waits, so the lists change only under the mutex.
    void messageReceived(std::shared_ptr<RpcTransport>, std::shared_ptr<RpcBaseTransport>,
                         std::shared_ptr<RpcMessageBuffer>& buffer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A received body starts at offset 16 of the buffer, and size counts those 16 bytes as
        // well. A frame of length 3 therefore arrives with size 19, and the copy holds the 3 body
        // bytes.
        EXPECT_EQ(buffer->position, 16u);
        messages.emplace_back(buffer->data.get() + 16, buffer->data.get() + buffer->size);
        m_changed.notify_all();
    }
    void transportStatusChanged(std::shared_ptr<RpcTransport>, RpcTransportState::type state,
                                RpcTransportStatusChangedFlags::type flags) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        states.push_back(state * 10 +
                         flags);  // 10 DISCONNECTED, 11 + RECONNECT_PENDING, 20 CONNECTED, 30 CONNECTING
        m_changed.notify_all();
    }
    // More may arrive before the waiting thread wakes, so this asks for at least n. Tests that
    // need an exact number compare the list afterwards.
    bool waitMessages(size_t n) {
        return waitFor([&] { return messages.size() >= n; });
    }
    bool waitStates(size_t n) {
        return waitFor([&] { return states.size() >= n; });
    }
    // Returns a copy so that a comparison cannot race with a status change arriving meanwhile.
    std::vector<int> statesNow() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return states;
    }

    std::vector<Bytes> messages;
    std::vector<int> states;

private:
    template <typename F>
    bool waitFor(F done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before sleeping, so a change that came before the call is not
        // missed. On a timeout the result is the condition's last value.
        return m_changed.wait_for(lock, kWait, done);
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

std::shared_ptr<RpcMessageBuffer> message(const Bytes& body) {
    auto buffer = std::make_shared<RpcMessageBuffer>();
    buffer->write(body.data(), static_cast<uint32_t>(body.size()));
    return buffer;
}

class TcpTransportTest : public testing::Test {
protected:
    void SetUp() override {
        m_pool.startThreads(0);
        m_io = m_pool.getDefaultIoService();
        m_acceptor.open(tcp::v4());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // From here on the system completes connections through the backlog, before accept is
        // called. That is why tests can connect or open first and accept afterwards on the same
        // thread.
        m_acceptor.listen();
        m_port = m_acceptor.local_endpoint().port();
    }
    // The I/O threads stop before the fixture's members go, so no handler can run against a
    // destroyed member.
    void TearDown() override { m_pool.stopThreads(); }

    utility::RpcUri uri() const {
        return utility::RpcUri("tcp://127.0.0.1:" + std::to_string(m_port) + "/#1");
    }

    // A client transport with listeners attached.
    std::shared_ptr<RpcTcpTransport> client(const std::shared_ptr<TransportRecorder>& recorder) {
        // The listeners are attached before the caller opens the transport, so the first
        // CONNECTING is recorded too.
        auto t = std::make_shared<RpcTcpTransport>(m_io, m_protocol, uri());
        t->addMessageListener(recorder);
        t->addEventListener(recorder);
        return t;
    }

    // Accepts one connection and wraps it in a started server-side transport.
    std::shared_ptr<RpcTcpTransport> acceptServerSide(const std::shared_ptr<TransportRecorder>& recorder) {
        // The socket is created on the pool's service although the acceptor uses the local one:
        // the accept is synchronous, but the transport's later receives need a service that has a
        // running thread.
        auto socket = std::make_shared<tcp::socket>(*m_io);
        m_acceptor.accept(*socket);
        auto t = std::make_shared<RpcTcpTransport>(m_io, m_protocol, socket, uri(), 6);
        t->addMessageListener(recorder);
        t->addEventListener(recorder);
        // Reception starts last. Data may already be waiting in the socket, and a message read
        // before the listeners were attached would be lost to the recorder.
        t->startReception();
        return t;
    }

    utility::RpcIoServicePool m_pool{1};
    std::shared_ptr<boost::asio::io_service> m_io;
    std::shared_ptr<protocol::RpcProtocol> m_protocol = std::make_shared<protocol::RpcBinaryProtocol>();
    // Never run, as the acceptor and raw peers work synchronously. It has to be declared before
    // the acceptor, which is built on it and must be destroyed first.
    boost::asio::io_service m_localIo;
    tcp::acceptor m_acceptor{m_localIo};
    uint16_t m_port = 0;
};

// The announced length is separate from the body, so a test can announce more than it sends. The
// prefix is big-endian: 40000 becomes 00 00 9C 40.
Bytes frame(uint32_t length, const Bytes& body) {
    Bytes out(4 + body.size());
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

}  // namespace

TEST_F(TcpTransportTest, FramingAgainstRawPeer) {
    auto recorder = std::make_shared<TransportRecorder>();
    tcp::socket peer(m_localIo);
    peer.connect(m_acceptor.local_endpoint());
    auto server = acceptServerSide(recorder);
    EXPECT_EQ(server->getFlags(), 13);
    EXPECT_EQ(server->getAuthorizationLevel(), 6);
    EXPECT_NE(server->getSubscriptions(), nullptr);

    // Prefix split 1 + 3, then two messages and an empty one in one segment.
    Bytes first = frame(3, {'a', 'b', 'c'});
    // The pause makes it likely that the transport's receive completes with a single prefix byte,
    // so it must keep that byte and join it to the other three.
    boost::asio::write(peer, boost::asio::buffer(first.data(), 1));
    std::this_thread::sleep_for(milliseconds(20));
    boost::asio::write(peer, boost::asio::buffer(first.data() + 1, first.size() - 1));
    Bytes two = frame(1, {'x'});
    Bytes second = frame(2, {'y', 'z'});
    Bytes empty = frame(0, {});
    // The joined block has 5 + 6 + 4 = 15 bytes, and one receive may yield all three messages. The
    // empty one must be reported as well, although no body follows its prefix.
    two.insert(two.end(), second.begin(), second.end());
    two.insert(two.end(), empty.begin(), empty.end());
    boost::asio::write(peer, boost::asio::buffer(two));
    ASSERT_TRUE(recorder->waitMessages(4));
    EXPECT_EQ(recorder->messages, (std::vector<Bytes>{{'a', 'b', 'c'}, {'x'}, {'y', 'z'}, {}}));

    // A body longer than one receive, with the next message right behind it in the segment.
    Bytes longBody(40000, 'q');
    Bytes pair = frame(40000, longBody);
    Bytes behind = frame(2, {'o', 'k'});
    pair.insert(pair.end(), behind.begin(), behind.end());
    boost::asio::write(peer, boost::asio::buffer(pair));
    ASSERT_TRUE(recorder->waitMessages(6));
    EXPECT_EQ(recorder->messages[4], longBody);
    EXPECT_EQ(recorder->messages[5], (Bytes{'o', 'k'}));

    // Transport to peer: prefix then body, an empty body as four zero bytes.
    server->sendMessage(message({1, 2, 3}));
    server->sendMessage(message({}));
    // The size is 4 + 3 for the first message and 4 for the empty one. The blocking read returns
    // once all 11 bytes are there.
    Bytes got(11);
    boost::asio::read(peer, boost::asio::buffer(got));
    EXPECT_EQ(got, (Bytes{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 0}));
    // The id names the peer's own address and port, not the URI that was passed to the
    // constructor.
    EXPECT_EQ(server->getRemoteId(), "tcp://127.0.0.1:" + std::to_string(peer.local_endpoint().port()));

    // Exactly the limit is accepted, whole as its buffer grows; one byte more ends the
    // connection without a message.
    Bytes big(0x1400000);
    // The pattern repeats only every 251 bytes, which is no divisor of the usual power-of-two
    // block sizes, so a block that is lost or put in the wrong place changes the content.
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 31 % 251);
    }
    boost::asio::write(peer, boost::asio::buffer(frame(0x1400000, big)));
    ASSERT_TRUE(recorder->waitMessages(7));
    EXPECT_TRUE(recorder->messages[6] == big);
    boost::asio::write(peer, boost::asio::buffer(frame(0x1400001, {})));
    ASSERT_TRUE(recorder->waitStates(1));
    // Gives a surplus message or a second status change time to appear, so the exact comparisons
    // below mean something.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(recorder->statesNow(), std::vector<int>{10});
    EXPECT_EQ(recorder->messages.size(), 7u);
    EXPECT_EQ(server->getState(), RpcTransportState::DISCONNECTED);
    EXPECT_EQ(server->getRemoteId(), "");
    // Sending on a closed transport fails in the caller at once with 256, the code also expected
    // for a transport that was never opened.
    try {
        server->sendMessage(message({1}));
        FAIL();
    } catch (const exceptions::RpcException& e) {
        EXPECT_EQ(e.errorCode, 256);
    }
}

TEST_F(TcpTransportTest, ClientAndServerExchangeBothWaysThenShutdown) {
    auto clientRec = std::make_shared<TransportRecorder>();
    auto serverRec = std::make_shared<TransportRecorder>();
    auto c = client(clientRec);
    c->addEventListener(clientRec);  // a second add keeps one entry
    // Opening only starts the attempt and returns, which lets the same thread accept the
    // connection next.
    c->open();
    auto s = acceptServerSide(serverRec);
    c->waitForConnection();
    // The notification comes from an I/O thread, so the test waits for it separately instead of
    // relying on waitForConnection.
    ASSERT_TRUE(clientRec->waitStates(2));
    EXPECT_EQ(clientRec->statesNow(), (std::vector<int>{30, 20}));
    // Client and server side differ here: the accepted transport has flags 13 and a subscriptions
    // object, the client has 16 and none.
    EXPECT_EQ(c->getFlags(), 16);
    EXPECT_EQ(c->getSubscriptions(), nullptr);

    c->sendMessage(message({'p', 'i', 'n', 'g'}));
    ASSERT_TRUE(serverRec->waitMessages(1));
    s->sendMessage(message({'p', 'o', 'n', 'g'}));
    ASSERT_TRUE(clientRec->waitMessages(1));
    EXPECT_EQ(clientRec->messages[0], (Bytes{'p', 'o', 'n', 'g'}));

    // A new attempt would add a CONNECTING, which the exact state list further down would reveal.
    c->open();  // connected: starts nothing
    // Closing one side must give one DISCONNECTED on each side: the server reports its own close,
    // and the client reports the end it reads.
    s->shutdown(0);
    ASSERT_TRUE(serverRec->waitStates(1));
    ASSERT_TRUE(clientRec->waitStates(3));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(serverRec->statesNow(), std::vector<int>{10});
    EXPECT_EQ(clientRec->statesNow(), (std::vector<int>{30, 20, 10})) << "retries 0: no reconnection";
    c->close();  // already closed: silent
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(clientRec->statesNow().size(), 3u);
}

TEST_F(TcpTransportTest, ShutdownWhileMessagesArrive) {
    // A raw peer keeps sending, so the transport's I/O thread keeps starting receives while the
    // test thread sets the linger option and closes.
    boost::asio::io_service peerIo;
    tcp::socket peer(peerIo);
    std::thread connector(
        [&] { peer.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), m_port)); });
    auto serverRec = std::make_shared<TransportRecorder>();
    auto s = acceptServerSide(serverRec);
    // The connection is complete before the sender thread starts to use the same socket.
    connector.join();
    std::thread sender([&] {
        Bytes burst;
        // One burst holds 64 frames of 7 bytes, 448 bytes in all, so one receive often finds many
        // messages.
        for (int i = 0; i < 64; ++i) {
            Bytes one = frame(3, {'a', 'b', static_cast<uint8_t>(i)});
            burst.insert(burst.end(), one.begin(), one.end());
        }
        // Ends when the transport has reset the connection.
        boost::system::error_code error;
        while (!error) {
            boost::asio::write(peer, boost::asio::buffer(burst), error);
        }
    });
    // 200 messages are more than three bursts, so the stream is in full flow when the shutdown
    // comes.
    ASSERT_TRUE(serverRec->waitMessages(200));
    s->shutdown(0);
    ASSERT_TRUE(serverRec->waitStates(1));
    // The sender stops only on a write error, so this join returns only if the shutdown really
    // closed the connection.
    sender.join();
    std::this_thread::sleep_for(milliseconds(50));
    // The test thread closes while the I/O thread may see its receive fail. Both paths end the
    // connection, but just one of them may report it.
    EXPECT_EQ(serverRec->statesNow(), std::vector<int>{10});
    EXPECT_EQ(s->getState(), RpcTransportState::DISCONNECTED);
}

TEST_F(TcpTransportTest, RetrySeriesAgainstClosedPort) {
    // The port number stays in m_port with nobody listening, so each attempt on loopback is
    // refused at once and the time measured below comes from the intervals.
    m_acceptor.close();
    auto rec = std::make_shared<TransportRecorder>();
    auto c = client(rec);
    EXPECT_THROW(c->waitForConnection(), exceptions::RpcException) << "never opened";
    try {
        c->sendMessage(message({1}));
        FAIL();
    } catch (const exceptions::RpcException& e) {
        EXPECT_EQ(e.errorCode, 256);
    }
    try {
        // 99 is the largest refused interval; the next valid call uses 100.
        c->setAutoReconnectInterval(99);
        FAIL();
    } catch (const exceptions::RpcException& e) {
        EXPECT_EQ(e.errorCode, 269);
    }
    c->setAutoReconnectInterval(100);
    // A negative number is stored as -1, whatever its size.
    c->setAutoReconnectRetries(-5);
    EXPECT_EQ(c->getAutoReconnectRetries(), -1);
    ASSERT_TRUE(rec->waitStates(1));  // CONNECTING: a closed transport starts trying by itself
    c->close();
    ASSERT_TRUE(rec->waitStates(2));
    c->setAutoReconnectRetries(0);

    rec->states.clear();
    // Setting retries starts a series by itself. It is closed and its states are cleared, so the
    // timing below covers only the fresh series that open begins.
    c->setAutoReconnectRetries(2);
    rec->waitStates(1);
    c->close();
    rec->waitStates(2);
    rec->states.clear();
    auto start = std::chrono::steady_clock::now();
    c->open();
    EXPECT_THROW(c->waitForConnection(), exceptions::RpcException);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Two retries follow the first attempt, so there are two pauses of 100 ms between the three.
    EXPECT_GE(elapsed, milliseconds(200)) << "three attempts, 100 ms apart";
    ASSERT_TRUE(rec->waitStates(2));
    // The retries inside a series are not reported one by one: it gives one CONNECTING at the
    // start and one DISCONNECTED when the last attempt has failed.
    EXPECT_EQ(rec->statesNow(), (std::vector<int>{30, 10}));
    EXPECT_EQ(c->getAutoReconnectRemainingRetries(), 0);
}

TEST_F(TcpTransportTest, PeerCloseReconnectsAndQueuedSendWaitsForConnection) {
    auto rec = std::make_shared<TransportRecorder>();
    auto serverRec = std::make_shared<TransportRecorder>();
    auto c = client(rec);
    c->setAutoReconnectInterval(100);
    // No call to open is needed, since a nonzero retry count makes a closed transport connect.
    c->setAutoReconnectRetries(1);
    rec->waitStates(1);
    auto s = acceptServerSide(serverRec);
    c->waitForConnection();
    s->close();
    // DISCONNECTED + RECONNECT_PENDING, CONNECTING, then CONNECTED on the next accept.
    ASSERT_TRUE(rec->waitStates(4));
    auto s2 = acceptServerSide(serverRec);
    c->waitForConnection();
    ASSERT_TRUE(rec->waitStates(5));
    EXPECT_EQ(rec->statesNow(), (std::vector<int>{30, 20, 11, 30, 20}));
    // The loss started a new series, yet the count is back at the configured 1 once connected, so
    // a later loss has its retry again.
    EXPECT_EQ(c->getAutoReconnectRemainingRetries(), 1);
    c->sendMessage(message({'o', 'k'}));
    // Both server-side transports share this recorder, but the first is closed, so the message can
    // come only through the second.
    ASSERT_TRUE(serverRec->waitMessages(1));
    EXPECT_EQ(serverRec->messages[0], (Bytes{'o', 'k'}));

    try {
        // 1000 is a valid interval for a client, so the error is 268 for the wrong side and not
        // the 269 of a value out of range.
        s2->setAutoReconnectInterval(1000);
        FAIL();
    } catch (const exceptions::RpcException& e) {
        EXPECT_EQ(e.errorCode, 268) << "server side never reconnects";
    }
    c->close();
}

TEST_F(TcpTransportTest, ConcurrentSendersKeepPerThreadOrder) {
    auto clientRec = std::make_shared<TransportRecorder>();
    auto serverRec = std::make_shared<TransportRecorder>();
    auto c = client(clientRec);
    c->open();
    auto s = acceptServerSide(serverRec);
    c->waitForConnection();

    // Each thread sends 15 large messages and 135 small ones, 15 * 60000 + 135 * 8 = 901080 bytes.
    // Four threads make 3604320, below the 4194304 that the server test sees as the queue limit.
    // Larger counts could fill the queue and close the connection.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Every 10th message is large, so later ones queue behind it; all of them
                // together stay within the write-queue bound.
                Bytes body(i % 10 == 0 ? 60000 : 8, static_cast<uint8_t>(t));
                // Byte 0 names the thread and byte 1 the position in its sequence. The highest
                // position is 149, so it fits in a byte without wrapping.
                body[1] = static_cast<uint8_t>(i);
                c->sendMessage(message(body));
            }
        });
    }
    // The senders use the client by reference, so they must have ended before it is closed or goes
    // out of scope.
    for (auto& th : senders) {
        th.join();
    }
    ASSERT_TRUE(serverRec->waitMessages(kThreads * kPerThread));
    // Messages of different threads may interleave freely, so each thread has its own expected
    // position.
    int next[kThreads] = {};
    for (const auto& m : serverRec->messages) {
        int t = m[0];
        ASSERT_EQ(m[1], static_cast<uint8_t>(next[t])) << "thread " << t;
        // The size follows from the position: message 10 must have 60000 bytes and message 11 only
        // 8. A prefix paired with another message's body would break this.
        ASSERT_EQ(m.size(), next[t] % 10 == 0 ? 60000u : 8u);
        ++next[t];
    }
    c->close();
}
