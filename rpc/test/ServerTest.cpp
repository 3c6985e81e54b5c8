// Unix-domain server and transport specifics, the frame limit on Unix sockets, accepting after a
// failed accept, and stop/start of a TCP server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/server/RpcStreamServerImpl.h"
#include "quorlane/server/RpcTcpServer.h"
#include "quorlane/transport/RpcUnixTransport.h"
#include "rpc/test/BrokerFixture.h"
#include "util/SysPath.h"

using namespace quorlane;
using namespace testing_rpc;
using boost::asio::local::stream_protocol;

namespace {

// The check does not follow links, so a dangling symbolic link at the path still counts as a
// leftover file.
bool fileExists(const std::string& name) {
    return std::filesystem::exists(std::filesystem::symlink_status(util::sysPath(name)));
}

// Serves the echo processor as service 1, which is why the client URIs in these tests end in "#1".
// The broker in m_h is the serving side.
class UnixServerTest : public testing::Test {
protected:
    void SetUp() override {
        m_processor = std::make_shared<echo::EchoProcessor>(m_h.broker);
        m_processor->registerService(1);
    }
    BrokerHandle m_h;
    std::shared_ptr<echo::EchoProcessor> m_processor;
    // Nothing runs this I/O service. The raw peers on it use synchronous calls only, which need no
    // thread behind them.
    boost::asio::io_service m_io;
};

}  // namespace

TEST_F(UnixServerTest, StaleFileStopAndRemoteIds) {
    // A regular file already occupies the path, and binding a Unix socket to an existing name
    // fails with EADDRINUSE. The server therefore has to clear the path before it can listen
    // there.
    std::ofstream(util::sysPath("/tmp/stale.sock")) << "left over";
    m_h.broker->addUnixDomainSocketServer("/tmp/stale.sock", true, 0);
    EXPECT_TRUE(m_h.log->contains(
        "4|RpcServiceBroker|addUnixDomainSocketServer(socketname: /tmp/stale.sock, auth: 0)"));

    // Each client has its own broker, so the server sees two separate connections and its log
    // reaches "clients: 2".
    BrokerHandle a;
    BrokerHandle b;
    auto first = echo::EchoClient::connect(a.broker, "unix:///tmp/stale.sock#1");
    auto second = echo::EchoClient::connect(b.broker, "unix:///tmp/stale.sock#1");
    EXPECT_EQ(first->echo("one"), "one");
    EXPECT_EQ(second->echo("two"), "two");
    // The remote id is the connection's URI without the "#1" fragment that selects the service.
    EXPECT_EQ(first->getTransport()->getRemoteId(), "unix:///tmp/stale.sock");
    EXPECT_TRUE(m_h.log->contains("4|RpcUnixServer|onAccept(path: /tmp/stale.sock, clients: 2)"));

    // A client going away leaves the count one lower.
    second->dispose();
    // The server learns of the closed connection on an I/O thread, so this line has to be waited
    // for. State 1 is DISCONNECTED.
    EXPECT_TRUE(m_h.log->waitFor(
        "RpcUnixServer|transportStatusChanged(state: 1, path: /tmp/stale.sock, clients: 1)"));

    // The log lines and the missing file are checked without waiting, so removal must have
    // finished all of this by the time it returns. The client notices the loss later on its own
    // I/O thread, hence the polling for its state.
    m_h.broker->removeUnixDomainSocketServer("/tmp/stale.sock");
    EXPECT_TRUE(m_h.log->contains("RpcUnixServer|stopServer(path: /tmp/stale.sock, clients: 1)"));
    EXPECT_TRUE(m_h.log->contains("RpcUnixServer|allConnectionsClosed(path: /tmp/stale.sock)"));
    EXPECT_FALSE(fileExists("/tmp/stale.sock"));
    EXPECT_TRUE(eventually(
        [&] { return first->getTransport()->getState() != transport::RpcTransportState::CONNECTED; }));

    // Client side before open; a server side whose peer is unnamed.
    auto protocol = std::make_shared<protocol::RpcBinaryProtocol>();
    auto io = m_h.broker->getDefaultIoService();
    // No socket exists yet, so the id can come only from the URI, again without its fragment.
    transport::RpcUnixTransport unopened(io, protocol, utility::RpcUri("unix:///tmp/x.sock#1"));
    EXPECT_EQ(unopened.getRemoteId(), "unix:///tmp/x.sock");
    auto pair = std::make_shared<stream_protocol::socket>(*io);
    stream_protocol::socket other(*io);
    boost::asio::local::connect_pair(*pair, other);
    auto serverSide =
        std::make_shared<transport::RpcUnixTransport>(io, protocol, pair, utility::RpcUri("unix:///s"), 3);
    EXPECT_EQ(serverSide->getRemoteId(), "unix://");
    // The TCP test expects the same value for its server-side transport, while a TCP client
    // reports 16.
    EXPECT_EQ(serverSide->getFlags(), 13);
    // The refusal is about the side, not the size of the interval: only a client can connect
    // again.
    EXPECT_THROW(serverSide->setAutoReconnectInterval(500), exceptions::RpcException);
}

TEST_F(UnixServerTest, TooLongPathsAreRefusedAndLeaveNothingBehind) {
    // The name has 5 + 120 + 5 = 130 characters, while a Unix socket address on Linux holds a path
    // of 108 bytes.
    std::string name = "/tmp/" + std::string(120, 'p') + ".sock";
    try {
        m_h.broker->addUnixDomainSocketServer(name, true, 0);
        FAIL() << "accepted a path that does not fit";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    }
    // A failed add must not leave a registered server, and the failed client below must not leave
    // a counted transport, or a later call with the same URI would find a dead entry.
    EXPECT_EQ(m_h.broker->getServer("unix://" + name), nullptr);
    EXPECT_THROW(echo::EchoClient::createClient(m_h.broker, "unix://" + name + "#1"),
                 boost::system::system_error);
    EXPECT_EQ(m_h.broker->getTransportUsageCount("unix://" + name), 0);
}

TEST_F(UnixServerTest, OversizedFramesEndTheConnectionWithoutAllocating) {
    m_h.broker->addUnixDomainSocketServer("/tmp/limit.sock", true, 0);
    // The first length is one above the limit of 0x1400000 (20 MiB). The second lies so near the
    // top of 32 bits that adding the 16 bytes kept ahead of a message body would wrap to 0, so a
    // check made after such an addition would let it through.
    for (uint32_t length : {0x1400001u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(length);
        stream_protocol::socket peer(m_io);
        peer.connect(stream_protocol::endpoint(util::sysPath("/tmp/limit.sock")));
        // The prefix is big-endian: 0x1400001 goes out as 01 40 00 01.
        uint8_t prefix[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        boost::asio::write(peer, boost::asio::buffer(prefix));
        uint8_t byte;
        boost::system::error_code error;
        // No body was sent, so end of file here shows that the length alone ends the connection.
        // The read blocks until the server closes.
        peer.read_some(boost::asio::buffer(&byte, 1), error);
        EXPECT_EQ(error, boost::asio::error::eof);
    }
    EXPECT_TRUE(m_h.log->waitFor("transportStatusChanged(state: 1, path: /tmp/limit.sock, clients: 0)"));
}

TEST(TcpServer, StopThenStartAcceptsAgainAndEventsOffSendsNothing) {
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    // Port 0 lets the system choose. The URI must carry the real port before startServer is
    // called, because the peer below connects to it.
    auto server = std::make_shared<server::RpcTcpServer>(h.broker, h.broker->getDefaultIoService(), false, 6,
                                                         utility::RpcIPAddress("127.0.0.1"), 0, 0, 0, 0);
    uint16_t port = server->getUri().port;
    ASSERT_NE(port, 0);
    server->startServer();
    boost::asio::io_service io;
    boost::asio::ip::tcp::socket peer(io);
    peer.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    EXPECT_TRUE(h.log->waitFor("RpcTcpServer|onAccept(port: " + std::to_string(port) + ", clients: 1)"));
    echo::NumberRecord payload;
    server->dispatchEvent(1, echo::kTicked, 0, 0, 1, &payload);  // events off: nothing is sent
    // Non-blocking mode turns "nothing arrived" into would_block. A closed connection would give
    // eof instead, so the check also proves that the peer is still connected after the pause.
    peer.non_blocking(true);
    uint8_t byte;
    boost::system::error_code error;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    peer.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::would_block);

    server->stopServer();
    EXPECT_TRUE(h.log->contains("stopServer(port: " + std::to_string(port) + ", clients: 1)"));
    // The second start has to listen on the same port. Its accept logs "clients: 1" again, so the
    // stop must have brought the count back to 0; the identical line then appears twice.
    server->startServer();
    boost::asio::ip::tcp::socket again(io);
    again.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    EXPECT_TRUE(eventually(
        [&] { return h.log->count("onAccept(port: " + std::to_string(port) + ", clients: 1)") == 2; }));
    server->stopServer();
}

namespace {

// An accepted connection's transport that records whether its socket runs on the transport's
// own I/O service.
struct ProbeTransport : transport::RpcTcpTransport {
    // The server constructs these objects itself when it accepts, out of the test's reach, so the
    // results are collected in static members.
    ProbeTransport(const std::shared_ptr<boost::asio::io_service>& io,
                   const std::shared_ptr<protocol::RpcProtocol>& protocol,
                   const std::shared_ptr<Socket>& socket, const utility::RpcUri& uri, int32_t level)
        : RpcTcpTransport(io, protocol, socket, uri, level) {
        services.push_back(io.get());
        // Contexts are compared by address. If they differed, the socket's handlers would run on
        // the threads of another I/O service than the transport's.
        if (&socket->get_executor().context() != io.get()) {
            ++foreign;
        }
    }
    static std::vector<const void*> services;
    static int foreign;
};
std::vector<const void*> ProbeTransport::services;
int ProbeTransport::foreign = 0;

struct ProbeServer : server::RpcStreamServer<boost::asio::ip::tcp, ProbeTransport> {
    explicit ProbeServer(const std::shared_ptr<RpcServiceBroker>& broker)
        : RpcStreamServer(broker, broker->getMinUsedIoService(), false, 0, "ProbeServer") {
        // The acceptor belongs to the base class, so listening starts in the constructor body,
        // after the base is built. The call returns the port that the system chose for 0.
        port = server::listenOnTcp(m_acceptor, utility::RpcIPAddress("127.0.0.1"), 0, kBacklog);
    }
    uint16_t port;
};

}  // namespace

TEST(TcpServer, AcceptedConnectionsRunOnTheirTransportsIoServiceSpreadOverThePool) {
    ProbeTransport::services.clear();  // a repeated run starts afresh
    ProbeTransport::foreign = 0;
    BrokerHandle h(4);
    auto server = std::make_shared<ProbeServer>(h.broker);
    server->startServer();
    boost::asio::io_service io;
    std::vector<boost::asio::ip::tcp::socket> peers;
    for (int i = 0; i < 8; ++i) {
        // The sockets stay in the vector so that their connections remain open until the server
        // has counted all eight.
        peers.emplace_back(io);
        peers.back().connect({boost::asio::ip::address_v4::loopback(), server->port});
    }
    ASSERT_TRUE(eventually([&] { return server->getConnectionCount() == 8; }));
    server->stopServer();
    EXPECT_EQ(ProbeTransport::foreign, 0);
    // Eight recorded addresses shrink to the distinct services. Four means that each service of
    // the pool received at least one connection; an exact two each is not demanded.
    std::set<const void*> distinct(ProbeTransport::services.begin(), ProbeTransport::services.end());
    EXPECT_EQ(distinct.size(), 4u);
}

namespace {

// The listening socket of this process bound to a loopback port.
int listeningSocket(uint16_t port) {
    // Linux lists the open descriptors of the process here, each entry named by its number. Files
    // and pipes appear too, and getsockname fails on them, so they are passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        // Reset for each descriptor because getsockname overwrites it with the length of the
        // address found.
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        // Accepted connections have the same local port as their listener, so the port alone is
        // not enough; SO_ACCEPTCONN is nonzero only for the listening socket.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

TEST(TcpServer, FailedAcceptIsLoggedAndAcceptingResumes) {
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    uint16_t port = h.addTcpServer(true, 0);
    int fd = listeningSocket(port);
    ASSERT_GE(fd, 0);
    // Shutting a listening socket down fails the pending accept (EINVAL) and every retry.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    std::string failure = "6|RpcTcpServer|errorOnAccept(port: " + std::to_string(port) + ", error: ";
    // Two failures are needed to show that the server tries again after an error, since the first
    // may be just the accept that was pending at the shutdown.
    EXPECT_TRUE(eventually([&] { return h.log->count(failure) >= 2; }));
    // The descriptor is still bound to its port, so listening again revives it. The server is not
    // restarted; its next retry has to pick up the client.
    ASSERT_EQ(::listen(fd, 16), 0);
    auto client = echo::EchoClient::connect(h.broker, "tcp://127.0.0.1:" + std::to_string(port) + "/#1");
    EXPECT_EQ(client->echo("accepting again"), "accepting again");
}

namespace {

// A server with a peer that stopped reading after connecting and a peer that keeps reading.
class StalledPeerTest : public testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(StalledPeerTest, FullWriteQueueClosesThatConnectionOnlyWithALogLine) {
    const bool ws = GetParam() == "ws";
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    uint16_t port = ws ? h.addWebSocketServer(true, 0) : h.addTcpServer(true, 0);
    std::string place = "port: " + std::to_string(port);

    boost::asio::io_service io;
    boost::asio::ip::tcp::socket stalled(io);
    // The socket is opened separately so that the small receive buffer is set before connecting,
    // when TCP settles its window. Little data then fits on the peer's side, and the server's
    // queue fills sooner.
    stalled.open(boost::asio::ip::tcp::v4());
    stalled.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    stalled.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // The upgrade has to be complete before the connection counts as a WebSocket client that can
    // get events. After the response header this peer reads nothing until the loop near the end.
    if (ws) {
        const std::string request =
            "GET /quorlane HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: quorlane\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n";
        boost::asio::write(stalled, boost::asio::buffer(request));
        boost::asio::streambuf response;
        boost::asio::read_until(stalled, response, "\r\n\r\n");
    }
    BrokerHandle other;
    auto reader = echo::EchoClient::connect(
        other.broker, std::string(ws ? "ws" : "tcp") + "://127.0.0.1:" + std::to_string(port) + "/#1");
    // The handler runs on an I/O thread while the test thread polls both values, so they are
    // atomic.
    std::atomic<int> received{0};
    std::atomic<int> last{-1};
    reader->setTickedHandler([&](int32_t value) {
        last = value;
        ++received;
    });
    // The round trip proves that the reader is connected before the first event is sent; otherwise
    // it could miss one and the count below would never match.
    ASSERT_EQ(reader->echo("both connected"), "both connected");

    // Events of 32 KiB each (read as value 0) until the stalled connection's queue is full
    // (32 MiB at most); each waits for the reading peer, whose queue so stays short.
    echo::TextRecord big;
    big.isSet = true;
    big.value.assign(32 * 1024, 'e');
    // The limit of 4194304 bytes equals 128 events of 32768 bytes. More than that are sent in
    // practice, because the system's socket buffers absorb some first.
    const std::string full = "writeQueueFull(" + place + ", limit: 4194304 bytes, connection closed)";
    for (int i = 1; i <= 1024 && !h.log->contains(full); ++i) {
        h.broker->dispatchEvent(1, echo::kTicked, 0, 0, &big);
        ASSERT_TRUE(eventually([&] { return received.load() == i; }));
    }
    ASSERT_TRUE(h.log->waitFor(full));
    // One client remains, so only the stalled connection was closed.
    EXPECT_TRUE(h.log->waitFor("transportStatusChanged(state: 1, " + place + ", clients: 1)"));

    // The stalled peer finds its connection closed once it reads what reached it.
    boost::system::error_code error;
    // Data already delivered to the socket comes before the end of the stream, so it has to be
    // drained until an error shows. Both an orderly end and a reset are possible, depending on
    // what was unsent or unread at the close.
    std::vector<uint8_t> sink(65536);
    while (!error) {
        stalled.read_some(boost::asio::buffer(sink), error);
    }
    EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset)
        << error.message();

    // The rest of the broker goes on: the reading peer still calls and receives events.
    EXPECT_EQ(reader->echo("still served"), "still served");
    // The large events left the last value at 0, so 7 can come only from this call.
    processor->sendTicked(7, 0, 0);
    EXPECT_TRUE(eventually([&] { return last.load() == 7; }));
}

INSTANTIATE_TEST_SUITE_P(Servers, StalledPeerTest, testing::Values("tcp", "ws"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });
