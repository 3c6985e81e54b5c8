/*
 * Checks the local-socket transport end to end: a client or a plain blocking socket connects to an
 * acceptor under /tmp, and listeners record the bodies and events they are given. A frame is a
 * four-byte little-endian length followed by the body. The tests write from the thread that drives
 * the io loop through runUntil and runFor, so a check made before such a call sees only what the
 * write or close did by itself. Where an event must come once, a short runFor after the awaited
 * state gives a second one time to appear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/test/SocketFixture.h"
#include "util/SysPath.h"

using armitest::RecordingListener;
using armitest::ServerListener;
using tarn::armi::AsioLocalSocketAcceptor;
using tarn::armi::AsioLocalSocketClientTransport;
using Strings = std::vector<std::string>;

namespace {

const std::string kTransportPath = "/tmp/ArmiTest_Transport";

// Repeatable bytes that reveal a shift or a swap: 31 is odd, so a sequence repeats only after 256
// bytes, and each seed moves every value by 7. With seed 1 the bytes start 7, 38, 69; with seed 2
// they start 14, 45, 76.
std::string pattern(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    }
    return s;
}

// Members are destroyed in reverse order, so each listener outlives the acceptor or client that
// points to it. Keep every listener declared before its user.
class TransportTest : public armitest::SocketTest {
protected:
    TransportTest() {
        server.onBody = armitest::echo;
        acceptor.m_listener = &server;
        acceptor.open();
        client.m_listener = &clientListener;
    }

    // A plain blocking socket as the peer, for byte-exact control.
    asio::local::stream_protocol::socket rawPeer() {
        asio::local::stream_protocol::socket s(io);
        s.connect(asio::local::stream_protocol::endpoint(util::sysPath(kTransportPath)));
        // A local connect returns as soon as the connection is queued at the listening socket. The
        // count is therefore taken before the loop has run the accept, and exactly one more client
        // is awaited.
        std::size_t before = server.clients.size();
        EXPECT_TRUE(runUntil([&] { return server.clients.size() == before + 1; }));
        return s;
    }

    ServerListener server;
    AsioLocalSocketAcceptor acceptor{io, kTransportPath};
    RecordingListener clientListener;
    AsioLocalSocketClientTransport client{io, kTransportPath};
};

TEST_F(TransportTest, LargeAndSmallWritesKeepTheirOrderBothWays) {
    ASSERT_TRUE(client.open());
    Strings sent;
    int seed = 0;
    // With the header, 1019, 1020 and 1021 make frames of 1023, 1024 and 1025 bytes, on both sides
    // of a power of two. Small bodies stand between large ones, so a short frame that overtook a
    // long one would show in the comparison.
    for (std::size_t size : {10, 3000, 5, 5000, 1, 1019, 1020, 1021, 20000, 7, 300000, 2}) {
        sent.push_back(pattern(size, ++seed));
        armitest::writeFrame(client, sent.back());
    }
    // The echoes come last, so once all of them are back the server has received every body too,
    // and both directions can be compared.
    ASSERT_TRUE(runUntil([&] { return clientListener.bodies.size() == sent.size(); }));
    EXPECT_EQ(server.listeners.at(0)->bodies, sent);
    EXPECT_EQ(clientListener.bodies, sent);
}

// What one peer may hold waiting is bounded (the framework's sweep stalls a peer), but a message
// longer than the bound goes whole when nothing waits before it.
TEST_F(TransportTest, AMessageLongerThanTheOutputBoundGoesWholeWhenNothingWaits) {
    ASSERT_TRUE(client.open());
    // The server echoes the body, so its own output meets the same over-long message on the way
    // back.
    const std::string body = pattern(tarn::armi::AsioLocalSocketTransport::kMaxPendingOutput + 4096, 1);
    armitest::writeFrame(client, body);
    ASSERT_TRUE(runUntil([&] { return clientListener.bodies.size() == 1; }));
    // A plain comparison, because EXPECT_EQ would print both huge bodies on a failure.
    EXPECT_TRUE(clientListener.bodies[0] == body);
    // No error and no disconnection may follow: passing the bound is no fault while the queue is
    // empty.
    EXPECT_EQ(clientListener.events, Strings{"connected"});
}

// A peer that takes nothing loses its connection once what waits for it would pass the bound:
// once, however much more is written before the loop runs, and said in the log.
TEST_F(TransportTest, APeerThatTakesNothingLosesItsConnectionOnceAtTheBound) {
    // The socket must stay in scope although nothing reads from it: closing it would end the
    // connection for another reason than the bound.
    auto peer = rawPeer();
    RecordingListener& l = *server.listeners.at(0);
    oswtest::LogCapture log;
    const std::string body = pattern(1u << 20, 1);
    // Twelve writes offer 12 MiB without a turn of the loop between them, so the writes after the
    // one that passes the bound meet a transport that is already given up.
    for (int i = 0; i < 12; ++i) {
        armitest::writeFrame(*server.clients.at(0), body);
    }
    const std::string lost = "error " + std::to_string(ENOBUFS);
    // The emptiness test guards back(); any event after "connected" ends the wait.
    ASSERT_TRUE(runUntil([&] { return !l.events.empty() && l.events.back() != "connected"; }));
    runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(std::count(l.events.begin(), l.events.end(), lost), 1) << ::testing::PrintToString(l.events);
    // Here the disconnection is reported before the error. Broken framing gives the opposite
    // order, the error first.
    EXPECT_EQ(l.events.at(1), "disconnected");
    EXPECT_FALSE(server.clients.at(0)->isOpen());
    const auto lines = log.texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("armi::Transport: peer takes too little") !=
                                       std::string::npos;
                            }),
              1);
}

// The first write leaves in the call; those that follow it in the same turn gather and
// leave together once the loop runs; a close before that drops them.
TEST_F(TransportTest, WritesAfterTheFirstGatherUntilTheLoopRuns) {
    auto peer = rawPeer();
    tarn::armi::Transport& t = *server.clients.at(0);
    const std::string first = pattern(20, 1);
    const std::string rest = pattern(700, 2) + pattern(3000, 3);
    armitest::writeFrame(t, first);
    armitest::writeFrame(t, pattern(700, 2));
    armitest::writeFrame(t, pattern(3000, 3));
    // No loop has run since the writes, so only the first frame, 20 + 4 = 24 bytes, may have
    // reached the peer.
    EXPECT_EQ(peer.available(), first.size() + 4);
    // The 12 is three headers of 4 bytes: 20 + 3700 + 12 = 3732. available() consumes nothing, so
    // it can be polled until all three frames are there.
    ASSERT_TRUE(runUntil([&] { return peer.available() == first.size() + rest.size() + 12; }));
    std::string got(peer.available(), '\0');
    asio::read(peer, asio::buffer(&got[0], got.size()));
    // Bodies start after their headers: the first at 4, the second at 20 + 4 + 4 = 28, the third
    // at 28 + 700 + 4 = 732.
    EXPECT_EQ(got.substr(4, 20), first);
    EXPECT_EQ(got.substr(28, 700), pattern(700, 2));
    EXPECT_EQ(got.substr(732), pattern(3000, 3));

    armitest::writeFrame(t, "x");
    armitest::writeFrame(t, "dropped");
    t.close();
    runFor(std::chrono::milliseconds(30));
    // Only the frame of "x", 4 + 1 bytes, went out inside its own call; the second write was still
    // gathered when the close came.
    EXPECT_EQ(peer.available(), 5u);
}

TEST_F(TransportTest, FrameArrivingInPiecesIsDeliveredWholeOnce) {
    auto peer = rawPeer();
    std::string body = pattern(2500, 1);
    // The header bytes c4 09 00 00 are 0x09c4 = 2500. The explicit length 4 keeps the zero bytes,
    // at which a C string would end.
    std::string frame = std::string("\xc4\x09\0\0", 4) + body;
    // The 2504 bytes go as 1000, 1000 and 504, and the loop runs after each, so the receiver has
    // to keep a partial frame across several reads. The first piece holds the header and 996 bytes
    // of the body.
    for (std::size_t pos = 0; pos < frame.size(); pos += 1000) {
        asio::write(peer, asio::buffer(frame.substr(pos, 1000)));
        runFor(std::chrono::milliseconds(30));
    }
    // A second frame shows that the reader stands exactly at the next header after the joined one.
    asio::write(peer, asio::buffer(std::string("\x02\0\0\0ok", 6)));
    RecordingListener& l = *server.listeners.at(0);
    ASSERT_TRUE(runUntil([&] { return l.bodies.size() == 2; }));
    EXPECT_EQ(l.bodies, (Strings{body, "ok"}));
}

TEST_F(TransportTest, PeerCloseIsOneDisconnectWithoutError) {
    { auto peer = rawPeer(); }
    // The peer has gone out of scope by now, which closed its socket after the accept had been
    // seen.
    RecordingListener& l = *server.listeners.at(0);
    ASSERT_TRUE(runUntil([&] { return l.events.size() >= 2; }));
    runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(l.events, (Strings{"connected", "disconnected"}));
}

// Bytes waiting in the socket are all delivered before the end of the stream is reported.
TEST_F(TransportTest, LongFramesSentJustBeforeACloseArriveWholeThenOneDisconnect) {
    // With headers these are 5004 + 7 + 9004 = 14015 bytes. They are written by a blocking socket
    // while the loop stands still, so they must fit in the socket's buffer; much larger bodies
    // would block the test.
    Strings sent{pattern(5000, 1), pattern(3, 2), pattern(9000, 3)};
    server.onBody = nullptr;  // no echo toward the closed peer
    {
        auto peer = rawPeer();
        for (const std::string& body : sent) {
            // The length is copied in the machine's own byte order, which matches the
            // little-endian header on a little-endian host.
            uint32_t n = static_cast<uint32_t>(body.size());
            std::string frame = std::string(reinterpret_cast<const char*>(&n), 4) + body;
            asio::write(peer, asio::buffer(frame));
        }
    }
    RecordingListener& l = *server.listeners.at(0);
    ASSERT_TRUE(runUntil([&] { return l.events.size() >= 2; }));
    runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(l.bodies, sent);
    EXPECT_EQ(l.events, (Strings{"connected", "disconnected"}));
}

TEST_F(TransportTest, OwnerCloseReportsAgainWhenTheCancelledReceiveCompletes) {
    auto peer = rawPeer();
    RecordingListener& l = *server.listeners.at(0);
    server.clients.at(0)->close();
    // The first "disconnected" comes from inside close(), before any turn of the loop; the second
    // needs the loop, which completes the receive that was pending. A listener must therefore
    // accept the report twice.
    EXPECT_EQ(l.events, (Strings{"connected", "disconnected"}));
    ASSERT_TRUE(runUntil([&] { return l.events.size() == 3; }));
    EXPECT_EQ(l.events.back(), "disconnected");
    EXPECT_FALSE(server.clients.at(0)->isOpen());
}

// A close by either end shows the peer the end of the stream at once, while the closing
// transport still lives.
TEST_F(TransportTest, CloseEndsTheStreamAtThePeerAtOnce) {
    // The server closes: the raw peer reads the end of the stream.
    auto peer = rawPeer();
    // This reference keeps the transport alive, so the end of the stream can come only from
    // close() and not from its destruction.
    std::shared_ptr<tarn::armi::Transport> accepted = server.clients.at(0);
    accepted->close();
    // A blocking read inside the condition would hold the thread that has to run the loop.
    peer.non_blocking(true);
    std::error_code ec;
    char byte = 0;
    ASSERT_TRUE(runUntil([&] {
        peer.read_some(asio::buffer(&byte, 1), ec);
        // would_block means nothing has arrived yet. Any other outcome ends the wait, even a byte
        // read without error, and the check for eof then fails.
        return ec != asio::error::would_block;
    }));
    EXPECT_EQ(ec, asio::error::eof);

    // The client closes and is kept: the server sees the disconnection.
    ASSERT_TRUE(client.open());
    // The accept must be seen before the close, so that listener 1 belongs to this client;
    // listener 0 is the raw peer's.
    ASSERT_TRUE(runUntil([&] { return server.listeners.size() == 2; }));
    client.close();
    RecordingListener& l = *server.listeners.at(1);
    ASSERT_TRUE(runUntil([&] { return l.events.size() >= 2; }));
    EXPECT_EQ(l.events, (Strings{"connected", "disconnected"}));
    EXPECT_FALSE(client.isOpen());
}

// Writes on a closed transport go nowhere, also not on a socket that another connection reuses.
TEST_F(TransportTest, WritesAfterACloseAreDropped) {
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(runUntil([&] { return server.listeners.size() == 1; }));
    client.close();
    // Nothing is returned for the dropped write; the proof is that the server sees the
    // disconnection and no body.
    armitest::writeFrame(client, "late");
    RecordingListener& l = *server.listeners.at(0);
    ASSERT_TRUE(runUntil([&] { return l.events.size() >= 2; }));
    runFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(l.bodies.empty());
}

TEST_F(TransportTest, BrokenFramingClosesOnlyThatConnection) {
    // The order of these two fixes their indexes at the server: 0 for the zero length, 1 for the
    // huge one.
    auto zero = rawPeer();
    auto huge = rawPeer();
    asio::write(zero, asio::buffer(std::string("\0\0\0\0", 4)));
    // The bytes 01 00 00 01 give a length of 0x01000001, or 16777217. No body follows, so the
    // header alone must cause the refusal.
    asio::write(huge, asio::buffer(std::string("\x01\0\0\x01", 4)));
    ASSERT_TRUE(client.open());
    armitest::writeFrame(client, "still here");
    ASSERT_TRUE(runUntil([&] {
        return clientListener.bodies.size() == 1 && server.listeners.at(0)->events.size() == 3 &&
               server.listeners.at(1)->events.size() == 3;
    }));
    for (int i : {0, 1}) {
        // 71 is EPROTO on Linux. The error comes before the disconnection.
        EXPECT_EQ(server.listeners.at(i)->events, (Strings{"connected", "error 71", "disconnected"}));
        EXPECT_FALSE(server.clients.at(i)->isOpen());
    }
    EXPECT_EQ(clientListener.bodies, Strings{"still here"});
}

class ClientTransportTest : public armitest::SocketTest {
protected:
    ClientTransportTest() { client.m_listener = &clientListener; }

    RecordingListener clientListener;
    AsioLocalSocketClientTransport client{io, kTransportPath};
};

// This client hides the fixture's and has a path of its own, so no other test's socket file is in
// the way.
TEST_F(ClientTransportTest, OpenFailsWithoutServerAndSucceedsOnceItListens) {
    const std::string path = "/tmp/ArmiTest_Late";
    AsioLocalSocketClientTransport client(io, path);
    client.m_listener = &clientListener;
    EXPECT_FALSE(client.open());
    EXPECT_FALSE(client.open());
    // 2 is ENOENT, as no socket file exists yet. Each failed open reports one error and leaves the
    // client fit for another try.
    EXPECT_EQ(clientListener.events, (Strings{"error 2", "error 2"}));
    ServerListener server;
    AsioLocalSocketAcceptor acceptor(io, path);
    acceptor.m_listener = &server;
    acceptor.open();
    ASSERT_TRUE(client.open());
    EXPECT_TRUE(client.isOpen());
    EXPECT_EQ(clientListener.events.back(), "connected");
    armitest::writeFrame(client, "hello");
    // The size test comes first because the listener exists only after the accept.
    ASSERT_TRUE(
        runUntil([&] { return server.listeners.size() == 1 && server.listeners[0]->bodies.size() == 1; }));
}

TEST_F(ClientTransportTest, ReopensOnAFreshSocketAfterDisconnection) {
    ServerListener server;
    server.onBody = armitest::echo;
    AsioLocalSocketAcceptor acceptor(io, kTransportPath);
    acceptor.m_listener = &server;
    acceptor.open();

    // The server drops the connection.
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(runUntil([&] { return server.clients.size() == 1; }));
    server.clients[0]->close();
    // The slot is emptied but stays in the vector, so later counts still include it.
    server.clients[0].reset();
    ASSERT_TRUE(runUntil([&] { return clientListener.events.back() == "disconnected"; }));
    EXPECT_FALSE(client.isOpen());

    // Open again: a new connection that carries frames.
    ASSERT_TRUE(client.open());
    armitest::writeFrame(client, "again");
    ASSERT_TRUE(runUntil([&] { return clientListener.bodies.size() == 1; }));
    EXPECT_EQ(server.clients.size(), 2u);

    // The client closes by itself and opens once more; the old connection ends at the server.
    client.close();
    // No turn of the loop separates close and open, so what is left of the old connection may
    // complete while the new one is already in use.
    ASSERT_TRUE(client.open());
    armitest::writeFrame(client, "third");
    ASSERT_TRUE(runUntil([&] {
        // Listener 1 belongs to the second connection; its disconnection shows that the old socket
        // was ended and not carried over.
        return clientListener.bodies.size() == 2 && server.listeners[1]->events.back() == "disconnected";
    }));
    EXPECT_EQ(server.clients.size(), 3u);
    EXPECT_EQ(clientListener.bodies, (Strings{"again", "third"}));
}

TEST_F(ClientTransportTest, DestroyingItEndsTheConnectionSilently) {
    ServerListener server;
    AsioLocalSocketAcceptor acceptor(io, kTransportPath);
    acceptor.m_listener = &server;
    acceptor.open();
    auto other = std::make_unique<AsioLocalSocketClientTransport>(io, kTransportPath);
    other->m_listener = &clientListener;
    ASSERT_TRUE(other->open());
    ASSERT_TRUE(runUntil([&] { return server.listeners.size() == 1; }));
    other.reset();
    ASSERT_TRUE(runUntil([&] { return server.listeners[0]->events.back() == "disconnected"; }));
    // Unlike close(), destruction reports nothing to the client's own listener. The fixture's
    // client shares this listener but is never opened, so it adds no events.
    EXPECT_EQ(clientListener.events, Strings{"connected"});
}

TEST(SocketPaths, LongerThanASocketAddressAreRefused) {
    asio::io_service io;
    // 125 characters, more than the 108 bytes that Linux has for a local socket's path.
    std::string path = "/tmp/" + std::string(120, 'x');
    try {
        // The acceptor refuses the path on construction, the client only in open(). Each
        // ADD_FAILURE is reached only when nothing was thrown.
        AsioLocalSocketAcceptor acceptor(io, path);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::name_too_long);
    }
    AsioLocalSocketClientTransport client(io, path);
    try {
        client.open();
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::name_too_long);
    }
}

}  // namespace
