// Two brokers in two processes: calls, refusals and events against the peer program over TCP
// (level 6) and a Unix socket (level 3).
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "quorlane/RpcAsyncResult.h"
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

}  // namespace

TEST(TwoProcesses, CallsRefusalsAndEventsBetweenBrokers) {
    testkit::DaemonProcess peer;
    ASSERT_TRUE(peer.start(QUORLANE_PEER, {"/tmp/peer.sock"}));
    std::vector<std::string> ready;
    ASSERT_TRUE(peer.waitForMatch("READY ([0-9]+)\n", testkit::DaemonProcess::kPatience, &ready))
        << peer.output();
    std::string port = ready[1];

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
