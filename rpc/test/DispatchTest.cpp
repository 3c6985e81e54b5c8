// Calls, refusals and events end to end through a broker's servers, over the in-process, Unix
// TCP and WebSocket transports.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "quorlane/RpcAsyncResult.h"
#include "quorlane/RpcDeferredResponse.h"
#include "quorlane/protocol/RpcBinaryProtocol.h"
#include "rpc/test/BrokerFixture.h"

using namespace quorlane;
using namespace testing_rpc;
using exceptions::RpcErrorCode;
using exceptions::RpcException;

namespace {

// The completion of one call, as the callbacks saw it.
struct Outcome {
    // 1 for an answer, 3 for an error, and -1 when run() gave up waiting; run() sets these values
    // itself.
    int32_t state = 0;
    int32_t code = 0;
    std::string text;
};

// Makes a callback call blocking: send gets a success and an error callback, both write to one
// promise, and run() waits for it. Exactly one of them may fire, since a second set_value() would
// throw.
Outcome run(const std::function<std::shared_ptr<echo::EchoClient::TextResult>(
                echo::EchoClient::TextCallback, RpcAsyncResult::ErrorCallback)>& send) {
    // Shared with both callbacks, so a completion that arrives after run() gave up still finds a
    // live promise.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto result = send(
        [promise](const std::string& text, const std::shared_ptr<RpcAsyncResult>&) {
            promise->set_value(Outcome{1, 0, text});
        },
        [promise](const RpcException& e, const std::shared_ptr<RpcAsyncResult>&) {
            promise->set_value(Outcome{3, e.errorCode, e.message});
        });
    auto future = promise->get_future();
    // Longer than the timeouts the tests pass to their calls (at most 5000 ms), so a call that
    // times out is reported through its error callback and -1 means that no callback came.
    if (future.wait_for(kWait) != std::future_status::ready) {
        return Outcome{-1, 0, "no completion"};
    }
    return future.get();
}

// Serving broker with the echo service under id 1 and servers of levels 6 and 3.
class DispatchTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        m_processor = std::make_shared<echo::EchoProcessor>(m_server.broker);
        m_processor->registerService(1);
        std::string kind = GetParam();
        if (kind == "inproc") {
            // The in-process case has a single connection and no second level. It leaves m_low
            // empty, which the tests use as the sign to skip their checks on the low connection.
            m_client = &m_server;  // the same broker reaches itself
            m_high = "inproc://#";
            return;
        }
        if (kind == "unix") {
            m_server.broker->addUnixDomainSocketServer("/tmp/high.sock", true, 6);
            m_server.broker->addUnixDomainSocketServer("/tmp/low.sock", true, 3);
            m_high = "unix:///tmp/high.sock#";
            m_low = "unix:///tmp/low.sock#";
        } else if (kind == "ws") {
            m_high = "ws://127.0.0.1:" + std::to_string(m_server.addWebSocketServer(true, 6)) + "/#";
            m_low = "ws://127.0.0.1:" + std::to_string(m_server.addWebSocketServer(true, 3)) + "/#";
        } else {
            m_high = "tcp://127.0.0.1:" + std::to_string(m_server.addTcpServer(true, 6)) + "/#";
            m_low = "tcp://127.0.0.1:" + std::to_string(m_server.addTcpServer(true, 3)) + "/#";
        }
        // A separate broker makes the calls cross a real connection instead of staying inside the
        // serving broker.
        m_own.reset(new BrokerHandle(2));
        m_client = m_own.get();
    }

    std::shared_ptr<echo::EchoClient> client(const std::string& base, int id = 1) {
        return echo::EchoClient::connect(m_client->broker, base + std::to_string(id));
    }

    BrokerHandle m_server;
    // Declared after m_server and therefore destroyed first: the calling broker shuts down while
    // the serving one still exists.
    std::unique_ptr<BrokerHandle> m_own;
    // Points to m_server or to the broker in m_own and owns neither.
    BrokerHandle* m_client = nullptr;
    std::shared_ptr<echo::EchoProcessor> m_processor;
    std::string m_high;
    std::string m_low;
};

}  // namespace

TEST_P(DispatchTest, CallsAndRefusals) {
    auto high = client(m_high);
    EXPECT_EQ(high->echo("hello"), "hello");
    // Passes at level 6 and, further down, fails at level 3, while echo passes at both.
    Outcome secret = run([&](auto ok, auto err) { return high->send_secret(ok, err, 5000); });
    EXPECT_EQ(secret.state, 1);
    EXPECT_EQ(secret.text, "secret");

    // Connecting to an unregistered id succeeds; the refusal comes back as the answer to the first
    // call.
    auto unknown = client(m_high, 77);
    Outcome refused = run([&](auto ok, auto err) { return unknown->send_echo("x", ok, err, 5000); });
    EXPECT_EQ(refused.state, 3);
    EXPECT_EQ(refused.code, RpcErrorCode::E_CALLRESULT_UNKOWN_SERVICE);
    EXPECT_EQ(refused.text, "Service with ID 77 was not found");

    // One-way calls are dispatched like calls.
    high->send_notify("n");
    // A one-way call brings nothing back to wait for, so the processor's counter is polled
    // instead.
    EXPECT_TRUE(eventually([&] { return m_processor->notifications.load() == 1; }));

    if (!m_low.empty()) {
        auto low = client(m_low);
        Outcome denied = run([&](auto ok, auto err) { return low->send_secret(ok, err, 5000); });
        EXPECT_EQ(denied.state, 3);
        EXPECT_EQ(denied.code, RpcErrorCode::E_CALLRESULT_NOT_AUTHORIZED);
        // Unlike an unknown service, a missing level is refused with the code alone and no text.
        // The echo that follows shows that the connection survives the refusal.
        EXPECT_EQ(denied.text, "");
        EXPECT_EQ(low->echo("level 0 method"), "level 0 method");
    }

    // After unregistering, the old id is refused as unknown.
    m_processor->unregisterService();
    Outcome gone = run([&](auto ok, auto err) { return high->send_echo("x", ok, err, 5000); });
    EXPECT_EQ(gone.code, RpcErrorCode::E_CALLRESULT_UNKOWN_SERVICE);
    EXPECT_EQ(gone.text, "Service with ID 1 was not found");
}

TEST_P(DispatchTest, EventsByLevelAndSubscription) {
    auto high = client(m_high);
    // The handlers may run on broker threads while the test reads the vectors.
    std::mutex mutex;
    std::vector<int32_t> seenHigh;
    std::vector<int32_t> seenLow;
    high->setTickedHandler([&](int32_t v) {
        std::lock_guard<std::mutex> lock(mutex);
        seenHigh.push_back(v);
    });
    std::shared_ptr<echo::EchoClient> low;
    if (!m_low.empty()) {
        low = client(m_low);
        low->setTickedHandler([&](int32_t v) {
            std::lock_guard<std::mutex> lock(mutex);
            seenLow.push_back(v);
        });
        // A complete round trip proves that the server knows this connection before the events go
        // out. Without it, a missing event could just mean that the connection was late.
        EXPECT_EQ(low->echo("connected"), "connected");
    }
    // Another service id on the same transport does not receive service 1's events.
    auto otherService = client(m_high, 2);
    std::atomic<int> wrong{0};
    otherService->setTickedHandler([&](int32_t) { ++wrong; });
    // Waits for the answer, so the subscription to target 7 is in place before the event for that
    // target is sent.
    EXPECT_EQ(run([&](auto ok, auto err) { return high->send_subscribe(7, ok, err, 5000); }).state, 1);

    m_processor->sendTicked(1, 0, 6);  // level 6: the high connection only
    m_processor->sendTicked(2, 7, 0);  // target 7: subscribed connections only
    m_processor->sendTicked(3, 9, 0);  // nobody subscribed to 9
    m_processor->sendTicked(4, 0, 0);  // everybody
    bool inproc = m_low.empty();
    // The in-process connection also gets event 3, so it is not filtered by target. The low
    // connection misses 1 for its level, and 2 and 3 for lack of a subscription, which leaves it
    // with 4.
    std::vector<int32_t> expectHigh =
        inproc ? std::vector<int32_t>{1, 2, 3, 4} : std::vector<int32_t>{1, 2, 4};
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seenHigh.size() >= expectHigh.size() && (inproc || !seenLow.empty());
    }));
    // The wait above ends as soon as enough events are there. This pause gives events that should
    // not arrive a chance to show up before the exact comparison, which also checks their order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seenHigh, expectHigh);
    if (!inproc) {
        EXPECT_EQ(seenLow, std::vector<int32_t>{4});
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_P(DispatchTest, HandlerExceptionIsLoggedAndNotAnswered) {
    struct Throwing : echo::EchoProcessor {
        using EchoProcessor::EchoProcessor;
        void echo(const RpcDeferredResponse&, const std::string&) override {
            throw std::runtime_error("boom");
        }
    };
    auto thrower = std::make_shared<Throwing>(m_server.broker);
    thrower->registerService(4);
    auto c = client(m_high, 4);
    // The throwing handler sends no answer, so the caller's own timeout is what ends the call; 300
    // ms keeps the test short.
    Outcome outcome = run([&](auto ok, auto err) { return c->send_echo("x", ok, err, 300); });
    EXPECT_EQ(outcome.code, RpcErrorCode::E_OPERATION_TIMED_OUT);
    EXPECT_TRUE(
        m_server.log->contains("6|RpcServiceBroker::onMessageReceived|RpcServiceBroker::onMessageReceived: "
                               "An exception occured!\nMessage Type: 1\nService ID: 4\nFunction ID: " +
                               std::to_string(echo::kEcho)));
    // Checked apart from the start of the entry, so that whatever stands between the function id
    // and the exception text is left open.
    EXPECT_TRUE(m_server.log->contains("\nException Message: boom"));
}

// The transport name doubles as the test name suffix, so a new value must be unique and made of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Transports, DispatchTest, testing::Values("inproc", "unix", "tcp", "ws"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

namespace {

// Feeds raw messages to the broker's listener entry as a transport would.
class RawDispatch : public testing::Test {
protected:
    // Builds a message as it would look on arrival: a header for service 1 and the echo function,
    // then whatever body writes.
    std::shared_ptr<transport::RpcMessageBuffer> message(
        protocol::RpcMessageType::type type, int32_t sequenceId,
        const std::function<void(transport::RpcMessageBuffer&)>& body) {
        auto buffer = std::make_shared<transport::RpcMessageBuffer>();
        protocol::RpcMessageHeader header;
        header.serviceId = 1;
        header.functionId = echo::kEcho;
        header.messageType = type;
        header.sequenceId = sequenceId;
        m_protocol.writeMessageBegin(*buffer, header);
        body(*buffer);
        // Writing left position at the end. It becomes the size, and position goes back to where
        // the broker is to start reading; without this the broker would find nothing left to read.
        buffer->size = buffer->position;
        buffer->position = 16;
        return buffer;
    }

    BrokerHandle m_h;
    protocol::RpcBinaryProtocol m_protocol;
};

}  // namespace

TEST_F(RawDispatch, TruncatedExceptionReplyCompletesWithTheReadErrorAndStrayRepliesAreDropped) {
    auto processor = std::make_shared<echo::EchoProcessor>(m_h.broker);
    processor->registerService(1);
    auto c = echo::EchoClient::connect(m_h.broker, "inproc://#1");
    utility::RpcUri uri("inproc://#1");
    auto transport = m_h.broker->getClientTransport(uri);
    auto result = std::make_shared<echo::EchoClient::TextResult>(c, &echo::EchoClient::decode_text, nullptr,
                                                                 nullptr, nullptr);
    // Enters the result as pending without sending a call, so the messages made below are the only
    // replies it can get.
    int32_t id = m_h.broker->generateSequenceIdAndInsertRequest(result);
    // The status line may be logged late, from another thread. Counting lines before it is there
    // would make the comparison below fail by chance.
    ASSERT_TRUE(
        m_h.log->waitFor("RpcClient|transportStatusChanged(broker: "));  // the client's first status line
    size_t linesBefore = m_h.log->lines().size();
    // No pending call has this id, so there is nothing to complete.
    auto stray = message(protocol::RpcMessageType::REPLY, id + 100, [](transport::RpcMessageBuffer&) {});
    m_h.broker->messageReceived(transport, transport, stray);
    // This one carries the id of the pending call but an unexpected message type, so the type
    // alone must keep it from completing the call.
    auto odd =
        message(static_cast<protocol::RpcMessageType::type>(7), id, [](transport::RpcMessageBuffer&) {});
    m_h.broker->messageReceived(transport, transport, odd);
    EXPECT_FALSE(result->isCompleted());
    EXPECT_EQ(m_h.log->lines().size(), linesBefore);

    // Struct field header of errorCode (i32, id 1) and only two of its four bytes.
    auto truncated = message(protocol::RpcMessageType::EXCEPTION, id, [](transport::RpcMessageBuffer& b) {
        const uint8_t bytes[] = {8, 0, 1, 0, 0};
        b.write(bytes, sizeof bytes);
    });
    // An error reply that cannot be read to its end still has to complete the call, with the read
    // error in place of the sent one. Otherwise the caller would be left waiting for a reply that
    // has already come.
    m_h.broker->messageReceived(transport, transport, truncated);
    EXPECT_EQ(result->waitForCompletion(), RpcAsyncResult::kRpcError);
    EXPECT_EQ(result->getLastError().errorCode, RpcErrorCode::E_BUFFER_END_OF_FILE);
    EXPECT_EQ(m_h.broker->getPendingRequestCount(), 0u);
}

TEST_F(RawDispatch, ScheduledHandlerKeepsItsProcessorAlive) {
    std::vector<std::function<void()>> queued;
    std::mutex mutex;
    // This schedule function stores the handlers instead of running them, which lets the test
    // unregister the service between the arrival of the call and its handling.
    auto broker = std::make_shared<RpcServiceBroker>(
        [&](const std::function<void()>& task) {
            std::lock_guard<std::mutex> lock(mutex);
            queued.push_back(task);
        },
        1, 0);
    auto processor = std::make_shared<echo::EchoProcessor>(broker);
    processor->registerService(1);
    utility::RpcUri uri("inproc://#1");
    auto transport = broker->getClientTransport(uri);
    // The body is the argument record of an echo call, so the message is complete and what happens
    // later is due to the unregistering alone.
    auto call = message(protocol::RpcMessageType::CALL, 0, [&](transport::RpcMessageBuffer& b) {
        echo::TextRecord args;
        args.isSet = true;
        args.value = "late";
        args.write(b, &m_protocol);
    });
    broker->messageReceived(transport, transport, call);
    // Watches the processor's lifetime without extending it.
    std::weak_ptr<echo::EchoProcessor> weak = processor;
    processor->unregisterService();
    processor.reset();
    EXPECT_FALSE(weak.expired());  // held by the scheduled closure
    std::vector<std::function<void()>> tasks;
    {
        // The tasks are taken out first and run without the lock. A task that scheduled another
        // one while the lock was held would block on the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        tasks.swap(queued);
    }
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0]();  // the stale processor refuses: unknown service, sent through the loopback
    // Destroys the closures and with them the last reference to the processor, which the next line
    // relies on.
    tasks.clear();
    EXPECT_TRUE(weak.expired());
    broker->shutdown();
}

namespace {

// Keeps each echo call unanswered until the test answers it.
class HeldEcho : public echo::EchoProcessor {
public:
    using EchoProcessor::EchoProcessor;
    // Stores a copy of the response and returns without answering, so the call stays open until
    // the test uses that copy in respondTo_echo().
    void echo(const RpcDeferredResponse& response, const std::string&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.push_back(response);
        m_changed.notify_all();
    }
    // Waits up to kWait for a call and returns false if none came. The predicate also covers a
    // call that arrived before the wait began. The entry is copied and not removed, so asking
    // again yields the same call.
    bool waitHeld(RpcDeferredResponse& response) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, kWait, [&] { return !m_held.empty(); })) {
            return false;
        }
        response = m_held.front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RpcDeferredResponse> m_held;
};

}  // namespace

TEST(ReplyBinding, ReplyFromAnotherConnectionIsDroppedAndTheRealOneCompletesTheCall) {
    BrokerHandle caller;  // has a server, so third parties can reach it
    uint16_t callerPort = caller.addTcpServer(true, 0);
    BrokerHandle serving;
    auto held = std::make_shared<HeldEcho>(serving.broker);
    held->registerService(1);
    uint16_t servingPort = serving.addTcpServer(true, 0);

    auto c =
        echo::EchoClient::connect(caller.broker, "tcp://127.0.0.1:" + std::to_string(servingPort) + "/#1");
    auto promise = std::make_shared<std::promise<std::string>>();
    c->send_echo(
        "question",
        [promise](const std::string& text, const std::shared_ptr<RpcAsyncResult>&) {
            promise->set_value(text);
        },
        [promise](const RpcException& e, const std::shared_ptr<RpcAsyncResult>&) {
            promise->set_value("error " + e.message);
        },
        10000);
    RpcDeferredResponse call;
    // Once the call is held here it is surely pending at the caller, and its sequence id is known
    // for the reply made below.
    ASSERT_TRUE(held->waitHeld(call));

    // A third party connected to the caller's server answers the pending call first.
    BrokerHandle forger;
    auto forged =
        echo::EchoClient::connect(forger.broker, "tcp://127.0.0.1:" + std::to_string(callerPort) + "/#1");
    protocol::RpcBinaryProtocol wire;
    auto reply = std::make_shared<transport::RpcMessageBuffer>();
    protocol::RpcMessageHeader header;
    header.serviceId = 1;
    header.functionId = echo::kEcho;
    header.messageType = protocol::RpcMessageType::REPLY;
    // Service, function and sequence id all match the pending call, so the connection it arrives
    // on is the one thing that sets this reply apart.
    header.sequenceId = call.sequenceId;
    wire.writeMessageBegin(*reply, header);
    echo::TextResultRecord value;
    value.isSet = true;
    value.value = "forged";
    value.write(*reply, &wire);
    wire.writeMessageEnd(*reply);
    // Goes straight to the transport, because the client's own methods send calls and not replies.
    forged->getTransport()->sendMessage(reply);
    // The log line proves that the caller has handled the reply. Checking the pending count
    // earlier could pass merely because the message was still on its way.
    ASSERT_TRUE(caller.log->waitFor("reply to sequence id " + std::to_string(call.sequenceId)));
    EXPECT_TRUE(caller.log->contains("dropped: the call went out on another connection"));
    EXPECT_EQ(caller.broker->getPendingRequestCount(), 1u);

    // The call must still be open for this to work. Had the first reply been accepted, the promise
    // would already hold "forged".
    held->respondTo_echo(call, "real");
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), "real");
}
