// Two brokers in two processes: calls, refusals and events against the peer program over TCP
// (level 6) and a Unix socket (level 3).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "quorlane/RpcAsyncResult.h"
#include "quorlane/server/RpcTcpServer.h"
#include "rpc/test/BrokerFixture.h"
#include "testing/DaemonProcess.h"

using namespace quorlane;
using namespace testing_rpc;
using exceptions::RpcErrorCode;
using exceptions::RpcException;

namespace {

int32_t refusal(const std::shared_ptr<echo::EchoClient::TextResult>& result) {
    result->waitForCompletion();
    return result->getLastError().errorCode;
}

// A value in kB of /proc/<pid>/status ("VmRSS", "VmHWM"), or -1.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

long descriptors(pid_t pid) {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// The peer program; under AddressSanitizer with a short quarantine, so that freed memory counts
// as freed.
bool startPeer(testkit::DaemonProcess& peer, std::string& port) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options =
        std::string(asan != nullptr ? asan : "") + (asan != nullptr ? ":" : "") + "quarantine_size_mb=16";
    std::vector<std::string> ready;
    bool started = peer.start(QUORLANE_PEER, {"/tmp/peer.sock"}, {{"ASAN_OPTIONS", options}}) &&
                   peer.waitForMatch("READY ([0-9]+)\n", testkit::DaemonProcess::kPatience, &ready);
    if (started) {
        port = ready[1];
    }
    return started;
}

}  // namespace

TEST(TwoProcesses, CallsRefusalsAndEventsBetweenBrokers) {
    testkit::DaemonProcess peer;
    std::string port;
    ASSERT_TRUE(startPeer(peer, port)) << peer.output();

    BrokerHandle h(2);
    std::string tcp = "tcp://127.0.0.1:" + port + "/#";
    auto high = echo::EchoClient::connect(h.broker, tcp + "1");
    auto low = echo::EchoClient::connect(h.broker, "unix:///tmp/peer.sock#1");
    EXPECT_EQ(high->echo("over tcp"), "over tcp");
    EXPECT_EQ(low->echo("over unix"), "over unix");
    EXPECT_EQ(high->send_secret(nullptr, nullptr, 5000)->waitForCompletion(), RpcAsyncResult::kSuccess);
    EXPECT_EQ(refusal(low->send_secret(nullptr, nullptr, 5000)), RpcErrorCode::E_CALLRESULT_NOT_AUTHORIZED);
    EXPECT_EQ(refusal(echo::EchoClient::connect(h.broker, tcp + "9")->send_echo("x", nullptr, nullptr, 5000)),
              RpcErrorCode::E_CALLRESULT_UNKOWN_SERVICE);

    std::mutex mutex;
    std::vector<std::string> seen;
    high->setTickedHandler([&](int32_t v) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("tcp" + std::to_string(v));
    });
    low->setTickedHandler([&](int32_t v) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("unix" + std::to_string(v));
    });
    EXPECT_EQ(low->send_subscribe(7, nullptr, nullptr, 5000)->waitForCompletion(), RpcAsyncResult::kSuccess);
    high->send_notify("tick 0 6 1");  // level 6: TCP only
    high->send_notify("tick 7 0 2");  // subscribers of 7: Unix only
    high->send_notify("tick 0 0 3");  // both
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() >= 4;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::multiset<std::string> got(seen.begin(), seen.end());
        EXPECT_EQ(got, (std::multiset<std::string>{"tcp1", "unix2", "tcp3", "unix3"}));
    }

    // The peer goes away: its pending calls end with the loss of the transport.
    auto pending = high->send_echo("h", nullptr, nullptr, 0);
    high->send_notify("quit");
    EXPECT_EQ(peer.waitExit(), 0) << peer.output();
    EXPECT_EQ(pending->waitForCompletion(), RpcAsyncResult::kRpcError);
    EXPECT_EQ(pending->getLastError().errorCode, RpcErrorCode::E_TRANSPORT_CLOSED);
}

// Any device on the head unit's network reaches the TCP server: 32 peers that each send 16 MiB
// of a message announced as 20 MiB and 500 peers that connect and stay silent, spread over
// loopback addresses, leave the server's memory and descriptors bounded, and a normal call is
// answered meanwhile.
TEST(TwoProcesses, OversizedMessagesAndIdleConnectionsLeaveTheServerBoundedAndServing) {
    constexpr int kSenders = 32;
    constexpr int kIdle = 500;
    constexpr uint32_t kAnnounced = 20u << 20;
#if defined(__SANITIZE_THREAD__)
    // Less volume where every byte copied is slow; together still four times the frame budget.
    constexpr uint32_t kSent = 4u << 20;
#else
    constexpr uint32_t kSent = 16u << 20;
#endif
    testkit::DaemonProcess peer;
    std::string port;
    ASSERT_TRUE(startPeer(peer, port)) << peer.output();
    const long rssBefore = statusKb(peer.pid(), "VmRSS");
    const long descriptorsBefore = descriptors(peer.pid());
    ASSERT_GT(rssBefore, 0);

    using boost::asio::ip::tcp;
    boost::asio::io_service io;
    const tcp::endpoint server(boost::asio::ip::address_v4::loopback(),
                               static_cast<uint16_t>(std::stoi(port)));
    // The senders each within their address's share of the server's connections; the idle peers
    // beyond theirs. Together on fewer addresses than the server serves connections: a client from
    // another address then takes the place of one of theirs.
    constexpr int kShare = static_cast<int>(server::RpcTcpServer::kMaxConnectionsPerAddress);
    constexpr int kIdleAddresses = 32;
    std::vector<tcp::socket> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(connectFrom(io, server, "127.0.0." + std::to_string(2 + i / kShare)));
    }
    const std::vector<uint8_t> chunk(64 * 1024, 0x42);
    const uint8_t prefix[4] = {static_cast<uint8_t>(kAnnounced >> 24), static_cast<uint8_t>(kAnnounced >> 16),
                               static_cast<uint8_t>(kAnnounced >> 8), static_cast<uint8_t>(kAnnounced)};
    std::vector<std::thread> sending;
    for (auto& socket : senders) {
        sending.emplace_back([&socket, &chunk, &prefix] {
            boost::system::error_code error;
            boost::asio::write(socket, boost::asio::buffer(prefix), error);
            for (uint32_t sent = 0; !error && sent < kSent; sent += static_cast<uint32_t>(chunk.size())) {
                boost::asio::write(socket, boost::asio::buffer(chunk), error);
            }
        });
    }
    for (auto& thread : sending) {
        thread.join();
    }
    std::vector<tcp::socket> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(connectFrom(io, server, "127.0.1." + std::to_string(2 + i % kIdleAddresses)));
    }

    BrokerHandle h;
    auto client = echo::EchoClient::connect(h.broker, "tcp://127.0.0.1:" + port + "/#1");
    EXPECT_EQ(client->echo("served during the attack"), "served during the attack");
    // Accepted after every attacking connection: they have all been seen.
    const long peak = statusKb(peer.pid(), "VmHWM");
    const long descriptorsDuring = descriptors(peer.pid());
    std::printf("server memory: %ld kB before, %ld kB at the peak; descriptors: %ld before, %ld during\n",
                rssBefore, peak, descriptorsBefore, descriptorsDuring);
    // The attack sends 512 MiB; the server holds its frame budget and some working memory
    // (under ThreadSanitizer also the shadow of each byte it touched).
#if defined(__SANITIZE_THREAD__)
    constexpr long kShadowFactor = 2;
#else
    constexpr long kShadowFactor = 1;
#endif
    constexpr long kBoundKb =
        4 * kShadowFactor * static_cast<long>(server::RpcTcpServer::kMaxUnfinishedFrameBytes >> 10);
    EXPECT_LT(peak - rssBefore, kBoundKb);
    EXPECT_LE(descriptorsDuring - descriptorsBefore,
              static_cast<long>(server::RpcTcpServer::kMaxConnections) + 2);

    client->send_notify("quit");
    EXPECT_EQ(peer.waitExit(), 0) << peer.output();
}
