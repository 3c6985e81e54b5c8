// Interoperability with real WebSocket implementations (Debian's python3-websockets and
// python3-wsproto) as server and as client: binary messages of 0 bytes to 1 MiB both ways,
// fragmented answers, and a client pinging every 0.2 s that stays connected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

#include "WsTestPeer.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "quorlane/transport/RpcWebSocketTransport.h"

using namespace testing_ws;
using boost::asio::ip::tcp;
using quorlane::transport::RpcTransportState;
using quorlane::transport::RpcWebSocketTransport;

namespace {

const char kPython[] = "/usr/bin/python3";

// The payloads of ws_peer.py.
std::string payload(size_t size) {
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

const size_t kSizes[] = {0, 125, 126, 65535, 65536, 1 << 20};

// The peer script as a child process with its standard output on a pipe.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kPython));
            argv.push_back(const_cast<char*>(WS_PEER_SCRIPT));
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(kPython, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = ::fdopen(out[0], "r");
    }
    ~PeerProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out != nullptr) {
            ::fclose(m_out);
        }
    }
    // The first line of output as a number, 0 when none.
    int readNumber() {
        int value = 0;
        return m_out != nullptr && std::fscanf(m_out, "%d", &value) == 1 ? value : 0;
    }
    // Exit status within the bound; -1 when still running.
    int wait(int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    FILE* m_out = nullptr;
};

bool peersInstalled() {
    return std::system("/usr/bin/python3 -c 'import websockets, wsproto' 2>/dev/null") == 0;
}

}  // namespace

TEST(WsInteropTest, ClientAgainstPythonWebsocketsServer) {
    if (!peersInstalled()) {
        GTEST_SKIP() << "python3-websockets / python3-wsproto not installed (./scripts/setup)";
    }
    PeerProcess server({"server"});
    int port = server.readNumber();
    ASSERT_GT(port, 0);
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
    auto echoes = recorder->messages();
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        EXPECT_TRUE(echoes[i] == payload(kSizes[i])) << kSizes[i] << " bytes, got " << echoes[i].size();
    }
    // Closing handshake with a real server.
    transport->close();
    EXPECT_TRUE(recorder->waitState(RpcTransportState::DISCONNECTED));
    transport->close();
}

TEST(WsInteropTest, ServerAgainstPythonClients) {
    if (!peersInstalled()) {
        GTEST_SKIP() << "python3-websockets / python3-wsproto not installed (./scripts/setup)";
    }
    IoThread io;
    tcp::acceptor acceptor(*io.io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::string port = std::to_string(acceptor.local_endpoint().port());
    for (const char* mode : {"client", "wsproto-client"}) {
        PeerProcess client({mode, port});
        auto socket = std::make_shared<tcp::socket>(*io.io);
        acceptor.accept(*socket);
        auto recorder = std::make_shared<Recorder>(true);
        auto transport = std::make_shared<RpcWebSocketTransport>(
            io.io, std::make_shared<quorlane::protocol::RpcBinaryProtocol>(), socket,
            quorlane::utility::RpcUri("ws://*:1"), 0);
        transport->addMessageListener(recorder);
        transport->addEventListener(recorder);
        transport->startServerSideHandshake();
        EXPECT_EQ(client.wait(30000), 0) << mode;
        EXPECT_GE(recorder->messages().size(), std::size(kSizes)) << mode;
        EXPECT_TRUE(recorder->waitState(RpcTransportState::DISCONNECTED)) << mode << ": closing handshake";
        transport->close();
    }
}
