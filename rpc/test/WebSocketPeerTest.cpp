// Interoperability with real WebSocket implementations (Debian's python3-websockets and
// python3-wsproto) as server and as client: binary messages of 0 bytes to 1 MiB both ways,
// fragmented answers, and a client pinging every 0.2 s that stays connected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <string>

#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcWebSocketTransport.h"
#include "rpc/test/WsTestPeer.h"
#include "testing/DaemonProcess.h"
#include "testing/Prerequisite.h"

using namespace testing_ws;
using boost::asio::ip::tcp;
using quorlane::transport::RpcTransportState;
using quorlane::transport::RpcWebSocketTransport;

namespace {

// The first python3 on PATH that has both peer modules (another Python, such as a version
// manager's, may come first); empty when none has them.
const std::string& peerPython() {
    // The search runs once, at the first call: later calls get the same string without starting
    // any interpreter again.
    static const std::string found = [] {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "";
        size_t start = 0;
        // The bound is inclusive, so an empty last entry is looked at too. With "/a:/b" (5
        // characters) start goes 0, 3, 6 and the loop ends; an empty PATH gives one round with an
        // empty entry, which stands for the current directory.
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? dirs.size() + 1 : end + 1;
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/python3";
            // A path with a single quote in it is passed over because it would end the quoted word
            // in the shell command below.
            if (candidate.find('\'') != std::string::npos || ::access(candidate.c_str(), X_OK) != 0) {
                continue;
            }
            std::string probe = "'" + candidate + "' -c 'import websockets, wsproto' >/dev/null 2>&1";
            // Python exits with 0 only when both imports succeed, so an interpreter that lacks one
            // of the modules is passed over and the search goes on.
            if (std::system(probe.c_str()) == 0) {
                return candidate;
            }
        }
        return std::string();
    }();
    return found;
}

// The payloads of ws_peer.py.
std::string payload(size_t size) {
    // The first byte is size % 251 and then 0, 1, 2 and so on up to 255 repeat: 126 bytes are 126,
    // 0, 1 ... 124, and 65536 bytes begin with 25. Size 0 returns early, since the first byte
    // alone would make it too long.
    std::string out;
    if (size == 0) {
        return out;
    }
    out += static_cast<char>(size % 251);
    for (size_t i = 0; out.size() < size; ++i) {
        out += static_cast<char>(i % 256);
    }
    return out;
}

// Both sides of each change in the length encoding: up to 125 the length fits the second header
// byte, 126 to 65535 take 2 more bytes, and 65536 and above take 8.
const size_t kSizes[] = {0, 125, 126, 65535, 65536, 1 << 20};

// Starts the peer script with the arguments.
bool startPeer(testkit::DaemonProcess& peer, const std::vector<std::string>& args) {
    // The script path comes first, as the interpreter's own argument. Callers check
    // peersInstalled() before, because without a suitable interpreter the program path is empty.
    std::vector<std::string> all{WS_PEER_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    return peer.start(peerPython(), all);
}

bool peersInstalled() {
    return !peerPython().empty();
}

}  // namespace

TEST(WsInteropTest, ClientAgainstPythonWebsocketsServer) {
    TARN_REQUIRE(peersInstalled(),
                 "no python3 on PATH has python3-websockets and python3-wsproto (./scripts/setup)");
    testkit::DaemonProcess server;
    ASSERT_TRUE(startPeer(server, {"server"})) << server.output();
    std::vector<std::string> printed;
    // The server prints the port it listens on as a line of digits; connecting has to wait for it.
    ASSERT_TRUE(server.waitForMatch("^([0-9]+)\n", testkit::DaemonProcess::kPatience, &printed))
        << server.output();
    int port = std::stoi(printed[1]);
    IoThread io;
    auto recorder = std::make_shared<Recorder>();
    auto transport = std::make_shared<RpcWebSocketTransport>(
        io.io, std::make_shared<quorlane::protocol::RpcBinaryProtocol>(),
        quorlane::utility::RpcUri("ws://127.0.0.1:" + std::to_string(port) + "/#1"));
    transport->addMessageListener(recorder);
    transport->addEventListener(recorder);
    transport->open();
    ASSERT_NO_THROW(transport->waitForConnection());
    for (size_t size : kSizes) {
        transport->sendMessage(message(payload(size)));
    }
    ASSERT_TRUE(recorder->waitMessages(std::size(kSizes), 20000));
    // The echoes are compared by position, so the order of arrival is checked along with the
    // content.
    auto echoes = recorder->messages();
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not a payload of up
        // to 1 MiB.
        EXPECT_TRUE(echoes[i] == payload(kSizes[i])) << kSizes[i] << " bytes, got " << echoes[i].size();
    }
    // Closing handshake with a real server.
    transport->close();
    EXPECT_TRUE(recorder->waitState(RpcTransportState::DISCONNECTED));
    // If the wait above ran out, the closing handshake is still open and this second close ends
    // it.
    transport->close();
}

TEST(WsInteropTest, ServerAgainstPythonClients) {
    TARN_REQUIRE(peersInstalled(),
                 "no python3 on PATH has python3-websockets and python3-wsproto (./scripts/setup)");
    IoThread io;
    // The acceptor listens from here on, before a client is started, so a client that connects
    // early waits in the queue until accept() takes it.
    tcp::acceptor acceptor(*io.io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::string port = std::to_string(acceptor.local_endpoint().port());
    for (const char* mode : {"client", "wsproto-client"}) {
        testkit::DaemonProcess client;
        ASSERT_TRUE(startPeer(client, {mode, port})) << client.output();
        auto socket = std::make_shared<tcp::socket>(*io.io);
        acceptor.accept(*socket);
        auto recorder = std::make_shared<Recorder>(true);
        auto transport = std::make_shared<RpcWebSocketTransport>(
            io.io, std::make_shared<quorlane::protocol::RpcBinaryProtocol>(), socket,
            quorlane::utility::RpcUri("ws://*:1"), 0);
        // Both listeners are added before the handshake starts, so that no state change or early
        // message passes unrecorded.
        transport->addMessageListener(recorder);
        transport->addEventListener(recorder);
        transport->startServerSideHandshake();
        EXPECT_EQ(client.waitExit(std::chrono::seconds(30)), 0) << mode << "\n" << client.output();
        EXPECT_GE(recorder->messages().size(), std::size(kSizes)) << mode;
        EXPECT_TRUE(recorder->waitState(RpcTransportState::DISCONNECTED)) << mode << ": closing handshake";
        transport->close();
    }
}
