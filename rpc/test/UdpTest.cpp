// UDP transport and server: unicast requests with answers to the sender, size limits, refusals,
// and multicast events in a private network namespace.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/server/RpcUdpServer.h"
#include "quorlane/transport/RpcUdpTransport.h"
#include "rpc/test/BrokerFixture.h"
#include "rpc/test/WsTestPeer.h"
#include "testing/Prerequisite.h"

using namespace quorlane;
using namespace testing_rpc;
using exceptions::RpcErrorCode;
using exceptions::RpcException;
using testing_ws::IoThread;
using testing_ws::message;
using testing_ws::Recorder;
using transport::RpcUdpTransport;

namespace {

uint16_t freeUdpPort() {
    boost::asio::io_service io;
    boost::asio::ip::udp::socket socket(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return socket.local_endpoint().port();
}

// Code and text of the RpcException f throws; code 0 when none.
template <typename F>
std::pair<int, std::string> failure(F f) {
    try {
        f();
    } catch (const RpcException& e) {
        return {e.errorCode, e.message};
    }
    return {0, ""};
}

std::shared_ptr<RpcUdpTransport> serverTransport(IoThread& io, const std::string& address, uint16_t port) {
    utility::RpcUri uri("udp://" + address + ":" + std::to_string(port) + "/");
    return std::make_shared<RpcUdpTransport>(io.io, std::make_shared<protocol::RpcBinaryProtocol>(), uri,
                                             utility::RpcIPAddress(address));
}

std::shared_ptr<RpcUdpTransport> clientTransport(IoThread& io, const std::string& address, uint16_t port) {
    utility::RpcUri uri("udp://" + address + ":" + std::to_string(port) + "/#1");
    return std::make_shared<RpcUdpTransport>(io.io, std::make_shared<protocol::RpcBinaryProtocol>(), uri);
}

}  // namespace

TEST(UdpTransportTest, UnicastRequestsAnswersAndLimits) {
    IoThread io;
    uint16_t port = freeUdpPort();
    auto server = serverTransport(io, "127.0.0.1", port);
    auto served = std::make_shared<Recorder>(true);  // answers through the output transport
    server->addMessageListener(served);
    server->open();
    server->open();  // open on an open transport does nothing
    EXPECT_EQ(server->getFlags(), transport::RpcTransportFlags::SERVER_SIDE);

    auto client = clientTransport(io, "127.0.0.1", port);
    auto answers = std::make_shared<Recorder>();
    client->addMessageListener(answers);
    EXPECT_EQ(failure([&] { client->waitForConnection(); }).first, RpcErrorCode::E_TRANSPORT_CAN_NOT_CONNECT);
    client->open();
    EXPECT_NO_THROW(client->waitForConnection());
    EXPECT_EQ(client->getRemoteId(), "udp://127.0.0.1:" + std::to_string(port));

    client->sendMessage(message("request"));
    client->sendMessage(message(""));  // an empty datagram is an empty message
    std::string largest(65507, 'u');   // the largest IPv4 datagram
    client->sendMessage(message(largest));
    ASSERT_TRUE(answers->waitMessages(3));
    EXPECT_EQ(answers->messages()[0], "request");
    EXPECT_EQ(answers->messages()[1], "");
    EXPECT_TRUE(answers->messages()[2] == largest);

    // Over 65535 bytes: refused before sending; 65535 is more than IPv4 carries: a send error.
    EXPECT_EQ(failure([&] { client->sendMessage(message(std::string(65536, 'x'))); }).first,
              RpcErrorCode::E_TRANSPORT_MAX_MESSAGE_SIZE_EXCEEDED);
    EXPECT_EQ(failure([&] { client->sendMessage(message(std::string(65535, 'x'))); }),
              std::make_pair(static_cast<int>(RpcErrorCode::E_TRANSPORT_INTERNAL_ERROR),
                             std::string("Error on socket.send_to()")));
    // A unicast server-side transport does not send.
    EXPECT_EQ(failure([&] { server->sendMessage(message("x")); }),
              std::make_pair(static_cast<int>(RpcErrorCode::E_TRANSPORT_INTERNAL_ERROR),
                             std::string("Transport is not configured to send messages")));
    EXPECT_EQ(failure([&] { RpcUdpTransport::datagramLength(*message(std::string(65536, 'x'))); }).first,
              RpcErrorCode::E_TRANSPORT_MAX_MESSAGE_SIZE_EXCEEDED);

    client->close();
    EXPECT_EQ(client->getRemoteId(), "");
    EXPECT_EQ(failure([&] { client->sendMessage(message("x")); }).first, RpcErrorCode::E_TRANSPORT_NOT_OPEN);
    EXPECT_EQ(failure([&] { clientTransport(io, "127.0.0.1", 0)->open(); }).first,
              RpcErrorCode::E_TRANSPORT_BAD_ARGS);
    EXPECT_EQ(failure([&] { client->setAutoReconnectRetries(1); }).first,
              RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
    server->close();
}

// Only the target answers a unicast client: a datagram from another port or host is not a reply.
TEST(UdpTransportTest, ClientTakesDatagramsOnlyFromItsTarget) {
    namespace ip = boost::asio::ip;
    IoThread io;
    boost::asio::io_service peers;
    ip::udp::socket target(peers, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    ip::udp::socket stranger(peers, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    auto client = clientTransport(io, "127.0.0.1", target.local_endpoint().port());
    auto answers = std::make_shared<Recorder>();
    client->addMessageListener(answers);
    client->open();
    client->sendMessage(message("request"));
    char buffer[64];
    ip::udp::endpoint clientEndpoint;
    size_t length = target.receive_from(boost::asio::buffer(buffer), clientEndpoint);
    ASSERT_GT(length, 0u);
    // The stranger answers first; then the target answers with the request's own bytes.
    stranger.send_to(boost::asio::buffer("forged-answer", 13), clientEndpoint);
    target.send_to(boost::asio::buffer(buffer, length), clientEndpoint);
    ASSERT_TRUE(answers->waitMessages(1));
    EXPECT_FALSE(answers->waitMessages(2, 200));
    EXPECT_EQ(answers->messages()[0], "request");
    client->close();
}

TEST(UdpServerTest, EchoCallsThroughTheBroker) {
    BrokerHandle server;
    auto processor = std::make_shared<echo::EchoProcessor>(server.broker);
    processor->registerService(1);
    uint16_t port = server.onFreePort(
        [&](uint16_t p) { server.broker->addServer("udp://127.0.0.1:" + std::to_string(p), true, 6); });
    EXPECT_TRUE(server.log->contains("addUdpServer(address: 127.0.0.1, port: " + std::to_string(port) + ")"));
    EXPECT_NE(server.broker->getServer("udp://127.0.0.1:" + std::to_string(port) + "/"), nullptr);

    BrokerHandle caller;
    auto client = echo::EchoClient::connect(caller.broker, "udp://127.0.0.1:" + std::to_string(port) + "/#1");
    EXPECT_EQ(client->echo("over udp"), "over udp");
    // A request over 65535 bytes fails without being sent.
    EXPECT_THROW(client->echo(std::string(70000, 'x'), 1000), RpcException);
    server.broker->removeServer("udp://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(server.broker->getServer("udp://127.0.0.1:" + std::to_string(port) + "/"), nullptr);
}

// Multicast needs a network of its own: the test runs itself again inside "unshare -n" with the
// loopback interface up and a multicast route on it.
TEST(UdpMulticastTest, GroupEventsInPrivateNamespace) {
    if (std::getenv("QUORLANE_IN_NETNS") == nullptr) {
        TARN_REQUIRE(std::system("unshare -n true 2>/dev/null") == 0, "unshare -n is not available here");
        std::string command =
            "unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && "
            "QUORLANE_IN_NETNS=1 exec /proc/" +
            std::to_string(::getpid()) + "/exe --gtest_filter=UdpMulticastTest.*' >/dev/null 2>&1";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed inside the namespace; run it with "
                                             "QUORLANE_IN_NETNS=1 under unshare -n to see why";
        return;
    }
    uint16_t port = freeUdpPort();
    std::string group = "239.1.2.3";
    // Transports: the server side only sends to the group, the client side only receives it.
    IoThread io;
    auto sender = serverTransport(io, group, port);
    sender->open();
    EXPECT_EQ(sender->getFlags(),
              transport::RpcTransportFlags::SERVER_SIDE | transport::RpcTransportFlags::MULTICAST);
    auto receiver = clientTransport(io, group, port);
    auto heard = std::make_shared<Recorder>();
    receiver->addMessageListener(heard);
    receiver->open();
    EXPECT_EQ(failure([&] { receiver->sendMessage(message("x")); }).second,
              "Transport is not configured to send messages");
    sender->sendMessage(message("to the group"));
    ASSERT_TRUE(heard->waitMessages(1));
    EXPECT_EQ(heard->messages()[0], "to the group");
    receiver->close();
    sender->close();

    // Through brokers: a multicast UDP server sends the service's events to the group.
    BrokerHandle server;
    auto processor = std::make_shared<echo::EchoProcessor>(server.broker);
    processor->registerService(1);
    server.broker->addUdpServer(utility::RpcIPAddress(group), port);
    BrokerHandle listener;
    auto client = echo::EchoClient::createClient(listener.broker,
                                                 "udp://" + group + ":" + std::to_string(port) + "/#1");
    std::atomic<int32_t> seen{0};
    client->setTickedHandler([&](int32_t value) { seen = value; });
    processor->sendTicked(42, 5, 9);  // target and level are not looked at
    EXPECT_TRUE(eventually([&] { return seen.load() == 42; }));
}
