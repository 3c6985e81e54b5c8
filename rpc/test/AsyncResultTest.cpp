// Call results: exactly one completion under racing reply, time-out, loss and cancellation;
// time-out edges; the blocking wait on the I/O thread; callbacks that create clients and call.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/deadline_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>

#include "quorlane/RpcAsyncResult.h"
#include "rpc/test/BrokerFixture.h"

using namespace quorlane;
using namespace testing_rpc;
using exceptions::RpcErrorCode;
using exceptions::RpcException;

namespace {

// Answers by the first letter of the text: 'r' now, 'd' later from a timer (the number after it
// in steps of 0.7 ms), 'h' never, 'k' closes the caller's connection instead.
class ScriptedProcessor : public echo::EchoProcessor {
public:
    explicit ScriptedProcessor(const std::shared_ptr<RpcServiceBroker>& broker)
        : EchoProcessor(broker), m_io(broker->getDefaultIoService()) {}

    void echo(const RpcDeferredResponse& response, const std::string& text) override {
        // Empty text has to be mapped to 'r' here, as it would match none of the branches below
        // and go unanswered.
        char mode = text.empty() ? 'r' : text[0];
        if (mode == 'r') {
            respondTo_echo(response, text);
        } else if (mode == 'd') {
            // The handler holds the timer by shared_ptr, because destroying a timer cancels its
            // wait and this function returns long before the expiry.
            auto timer = std::make_shared<boost::asio::deadline_timer>(*m_io);
            // "d9" waits 9 * 700 = 6300 microseconds; a bare "d" waits 1 ms.
            timer->expires_from_now(
                boost::posix_time::microseconds(text.size() > 1 ? std::atol(text.c_str() + 1) * 700 : 1000));
            // Keeps the processor alive until the timer has fired and the answer is sent.
            auto self = std::static_pointer_cast<ScriptedProcessor>(shared_from_this());
            timer->async_wait([self, timer, response, text](const boost::system::error_code&) {
                self->respondTo_echo(response, text);
            });
        } else if (mode == 'k') {
            response.transport->close();
        }
    }

private:
    std::shared_ptr<boost::asio::io_service> m_io;
};

// Atomic because the callbacks may run on another thread than the test that reads them. lastCode
// stays 0 after a success.
struct Counted {
    std::atomic<int> completions{0};
    std::atomic<int> lastCode{0};
};

// Result callbacks that count how often they ran.
std::shared_ptr<echo::EchoClient::TextResult> countedEcho(const std::shared_ptr<echo::EchoClient>& client,
                                                          const std::string& text, unsigned timeoutMs,
                                                          const std::shared_ptr<Counted>& counted) {
    // Both callbacks share the counters by shared_ptr, so a completion that arrives late still
    // finds them alive. Each of them adds one, so a total of 1 means that exactly one callback
    // ran, once.
    return client->send_echo(
        text,
        [counted](const std::string&, const std::shared_ptr<RpcAsyncResult>&) { ++counted->completions; },
        [counted](const RpcException& e, const std::shared_ptr<RpcAsyncResult>&) {
            // Stored before the count goes up, so a test that has seen the completion also reads
            // its code.
            counted->lastCode = e.errorCode;
            ++counted->completions;
        },
        timeoutMs);
}

class AsyncResultTest : public testing::Test {
protected:
    // m_base ends in "#", so a test picks a service by appending its number: m_base + "1" is the
    // scripted processor registered here. The port is the one addTcpServer returns.
    void SetUp() override {
        m_processor = std::make_shared<ScriptedProcessor>(m_server.broker);
        m_processor->registerService(1);
        m_base = "tcp://127.0.0.1:" + std::to_string(m_server.addTcpServer(true, 0)) + "/#";
        m_client = echo::EchoClient::connect(m_caller.broker, m_base + "1");
    }

    // Members are destroyed in reverse order, so the client and the processor let go of their
    // brokers before the broker handles are destroyed.
    BrokerHandle m_server{1};
    BrokerHandle m_caller{2};
    std::shared_ptr<ScriptedProcessor> m_processor;
    std::string m_base;
    std::shared_ptr<echo::EchoClient> m_client;
};

}  // namespace

// Fires calls for 1.5 seconds while replies, time-outs, closed connections and a cancelling thread
// compete to end them. Afterwards every call must have run one callback, no more and no fewer, and
// no pending entry may be left in the broker.
TEST_F(AsyncResultTest, ExactlyOnceUnderRacingReplyTimeoutLossAndCancel) {
    auto transport = m_client->getTransport();
    // The "k" calls close the connection during the run, so it has to come back by itself for the
    // other outcomes to go on occurring.
    transport->setAutoReconnectInterval(100);
    transport->setAutoReconnectRetries(-1);
    // A first answered call makes sure that the connection is up before the race starts.
    ASSERT_EQ(m_client->echo("r"), "r");

    std::atomic<bool> running{true};
    std::thread canceller([&] {
        // The fixed seeds here and below repeat the sequence of choices, though not the timing of
        // the threads.
        std::mt19937 random(7);
        while (running) {
            // A pause of 500 to 2999 microseconds, in the same range as the time-outs, so
            // cancellations fall in the middle of running calls.
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2500));
            m_caller.broker->cancelAllOutstandingRequests(m_client);
        }
    });
    std::vector<std::pair<std::shared_ptr<echo::EchoClient::TextResult>, std::shared_ptr<Counted>>> calls;
    std::mt19937 random(11);
    // The delays run from 0.7 ms for "d1" to 4.2 ms for "d6", against time-outs of 1 to 4 ms, so
    // either side can win. "h" leaves the call to the time-out, a cancellation or a loss.
    const char* modes[] = {"r", "d1", "d3", "d6", "h", "r", "d2", "k"};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // The cap bounds the memory taken by results and counters, which are all kept for the checks
    // at the end.
    while (std::chrono::steady_clock::now() < end && calls.size() < 20000) {
        std::string mode = modes[random() % 8];
        // One call in 8 draws "k" and one in 32 of those keeps it, so about one call in 256 closes
        // the connection.
        if (mode == "k" && random() % 32 != 0) {
            mode = "r";  // losses are rarer than the rest
        }
        auto counted = std::make_shared<Counted>();
        calls.emplace_back(countedEcho(m_client, mode, 1 + random() % 4, counted), counted);
        if (transport->getState() != transport::RpcTransportState::CONNECTED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // reconnecting after a loss
        } else if (random() % 16 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    // The thread uses locals by reference and must be joined before they go. The calls still open
    // end without it, since each has a time-out.
    running = false;
    canceller.join();

    std::set<int32_t> codes;
    for (auto& call : calls) {
        int32_t state = call.first->waitForCompletion();
        EXPECT_TRUE(state == RpcAsyncResult::kSuccess || state == RpcAsyncResult::kRpcError);
    }
    // Callbacks may run after the waiters are released; then a moment for any second completion.
    EXPECT_TRUE(eventually([&] {
        for (auto& call : calls) {
            if (call.second->completions.load() == 0) {
                return false;
            }
        }
        return true;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t wrong = 0;
    std::map<int32_t, int> histogram;
    for (auto& call : calls) {
        // Counts calls with no completion as well as those with two or more.
        wrong += call.second->completions.load() != 1 ? 1 : 0;
        codes.insert(call.second->lastCode.load());
        ++histogram[call.second->lastCode.load()];
    }
    for (const auto& bucket : histogram) {
        std::printf("code %d: %d calls\n", bucket.first, bucket.second);
    }
    EXPECT_EQ(wrong, 0u) << "of " << calls.size() << " calls";
    EXPECT_EQ(m_caller.broker->getPendingRequestCount(), 0u);
    // The race really mixed the outcomes (success leaves 0).
    EXPECT_GE(codes.size(), 3u);
}

TEST_F(AsyncResultTest, TimeoutEdges) {
    // No timer for 0: only a cancellation ends a call that is never answered.
    auto counted = std::make_shared<Counted>();
    auto held = countedEcho(m_client, "h", 0, counted);
    // Long enough for a wrongly started zero time-out to fire.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(held->isCompleted());
    m_client->dispose();
    EXPECT_EQ(held->waitForCompletion(), RpcAsyncResult::kRpcError);
    // Polls, because the waiter can be released before the callback has run.
    EXPECT_TRUE(eventually([&] { return counted->completions.load() == 1; }));
    EXPECT_EQ(counted->lastCode.load(), RpcErrorCode::E_OPERATION_CANCELED);

    // A reply before the time-out wins; the cancelled timer does nothing later.
    auto client = echo::EchoClient::connect(m_caller.broker, m_base + "1");
    auto quick = std::make_shared<Counted>();
    // The reply is due after 6.3 ms, far ahead of the 300 ms time-out.
    auto answered = countedEcho(client, "d9", 300, quick);
    answered->startTimeout(1);  // a second time-out while one runs changes nothing
    EXPECT_EQ(answered->waitForCompletion(), RpcAsyncResult::kSuccess);
    EXPECT_TRUE(eventually([&] { return quick->completions.load() >= 1; }));
    // Sleeps past both the 300 ms and the ignored 1 ms time-out, so a timer still armed would show
    // up as a second completion.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(quick->completions.load(), 1);
    // This is the code that getLastError gives for a call that ended without an error.
    EXPECT_EQ(answered->getLastError().errorCode, RpcErrorCode::E_UNKOWN);

    // A reply after the time-out finds no pending entry. It comes 280 ms after the call, so that a
    // busy I/O thread cannot take it before the 2 ms time-out.
    auto late = std::make_shared<Counted>();
    auto timedOut = countedEcho(client, "d400", 2, late);
    EXPECT_EQ(timedOut->waitForCompletion(), RpcAsyncResult::kRpcError);
    EXPECT_TRUE(eventually([&] { return late->completions.load() >= 1; }));
    // Outlasts the 280 ms reply, which therefore arrives while the test is still watching for a
    // second completion.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(late->completions.load(), 1);
    EXPECT_EQ(late->lastCode.load(), RpcErrorCode::E_OPERATION_TIMED_OUT);
}

// Time-outs end calls in the order of their deadlines, whatever the order of the calls: a short
// time-out that comes after a long one is not held up by it.
TEST_F(AsyncResultTest, TimeoutsEndCallsByDeadlineNotByOrderOfCalls) {
    // Guards ended, which the error callbacks fill while the test thread polls it.
    std::mutex mutex;
    std::vector<unsigned> ended;
    std::vector<std::shared_ptr<echo::EchoClient::TextResult>> calls;
    // The longest comes first, so ending calls in the order they were made would give a different
    // list. The two 40s cover neighbouring deadlines with a longer one between them.
    const std::vector<unsigned> timeouts{1000, 40, 300, 40, 150};
    for (unsigned timeout : timeouts) {
        calls.push_back(m_client->send_echo(
            "h", nullptr,
            [&, timeout](const RpcException& e, const std::shared_ptr<RpcAsyncResult>&) {
                EXPECT_EQ(e.errorCode, RpcErrorCode::E_OPERATION_TIMED_OUT);
                std::lock_guard<std::mutex> lock(mutex);
                ended.push_back(timeout);
            },
            timeout));
    }
    // Both short calls are waited for first, and the 1000 ms call made before them must still be
    // open then.
    EXPECT_EQ(calls[1]->waitForCompletion(), RpcAsyncResult::kRpcError);
    EXPECT_EQ(calls[3]->waitForCompletion(), RpcAsyncResult::kRpcError);
    EXPECT_FALSE(calls[0]->isCompleted());
    for (const auto& call : calls) {
        EXPECT_EQ(call->waitForCompletion(), RpcAsyncResult::kRpcError);
    }
    // The callbacks write to locals of this test, so all of them must have run before it returns.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ended.size() == timeouts.size();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ended, (std::vector<unsigned>{40, 40, 150, 300, 1000}));
    EXPECT_EQ(m_caller.broker->getPendingRequestCount(), 0u);
}

// The time-out of an answered call keeps no work on the I/O thread: the broker shuts down at once.
TEST_F(AsyncResultTest, AnAnsweredCallsTimeoutDoesNotHoldUpTheShutdown) {
    // The time-out is far longer than the limit checked below: a shutdown that waited for this
    // timer would take about 60 seconds and miss the 20.
    auto answered = m_client->send_echo("r", nullptr, nullptr, 60000);
    EXPECT_EQ(answered->waitForCompletion(), RpcAsyncResult::kSuccess);
    auto start = std::chrono::steady_clock::now();
    m_client->dispose();
    m_caller.broker->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Every thread that waits for one call is released by its completion, and later waiters return at once.
TEST_F(AsyncResultTest, EveryWaiterOfACallIsReleased) {
    // Answered after 30 * 0.7 = 21 ms, which gives the waiting threads time to block first.
    auto call = m_client->send_echo("d30", nullptr, nullptr, 5000);
    std::vector<std::future<int32_t>> waiters;
    for (int i = 0; i < 4; ++i) {
        // std::launch::async gives each waiter a thread of its own; a deferred task would not
        // start until get() and would wait on the test thread.
        waiters.push_back(std::async(std::launch::async, [call] { return call->waitForCompletion(); }));
    }
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
        EXPECT_EQ(waiter.get(), RpcAsyncResult::kSuccess);
    }
    EXPECT_EQ(call->waitForCompletion(), RpcAsyncResult::kSuccess);
}

TEST_F(AsyncResultTest, LostTransportFailsOnlyItsOwnCalls) {
    m_server.broker->addUnixDomainSocketServer("/tmp/loss.sock", true, 0);
    // The same service of the same server broker, reached over a second transport, so that losing
    // the TCP connection can be told apart from losing the server.
    auto other = echo::EchoClient::connect(m_caller.broker, "unix:///tmp/loss.sock#1");
    ASSERT_EQ(other->echo("r"), "r");
    auto survivor = std::make_shared<Counted>();
    // Without a time-out, the only things that can end this call are a loss or a cancellation.
    auto untouched = countedEcho(other, "h", 0, survivor);
    auto lost = std::make_shared<Counted>();
    auto result = countedEcho(m_client, "h", 0, lost);
    auto killer = std::make_shared<Counted>();
    // The "k" call gets no answer either; it makes the server close the connection that m_client
    // uses.
    countedEcho(m_client, "k", 0, killer);
    EXPECT_EQ(result->waitForCompletion(), RpcAsyncResult::kRpcError);
    EXPECT_EQ(result->getLastError().errorCode, RpcErrorCode::E_TRANSPORT_CLOSED);
    // Leaves time for the loss to spread to the other transport's call, if it did so wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(untouched->isCompleted());
    other->dispose();
    EXPECT_EQ(untouched->waitForCompletion(), RpcAsyncResult::kRpcError);
    // The code shows that dispose() ended this call and not the earlier loss.
    EXPECT_EQ(untouched->getLastError().errorCode, RpcErrorCode::E_OPERATION_CANCELED);
}

// A call after the broker shut down fails: its I/O thread is gone, so the failure cannot wait for it.
TEST_F(AsyncResultTest, ACallAfterTheShutdownFailsInsteadOfWaitingForever) {
    ASSERT_EQ(m_client->echo("r"), "r");
    m_caller.broker->shutdown();
    // Sending and waiting each get a thread and a time limit of their own, because either step
    // could be the one that blocks once the I/O thread has gone.
    auto call =
        std::async(std::launch::async, [this] { return m_client->send_echo("r", nullptr, nullptr, 0); });
    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    auto result = call.get();
    auto state = std::async(std::launch::async, [result] { return result->waitForCompletion(); });
    ASSERT_EQ(state.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(state.get(), RpcAsyncResult::kRpcError);
}

TEST_F(AsyncResultTest, BlockingWaitOnTheTransportThreadThrowsInsteadOfHanging) {
    // Never answered and without a time-out, so it is sure to be open when the callback below
    // waits for it.
    auto pending = m_client->send_echo("h", nullptr, nullptr, 0);
    std::promise<std::string> seen;
    m_client->send_echo(
        "r",
        [&](const std::string&, const std::shared_ptr<RpcAsyncResult>& own) {
            EXPECT_EQ(own->waitForCompletion(), RpcAsyncResult::kSuccess);  // completed: returns at once
            try {
                // This callback runs on the I/O thread, the one that would have to deliver the
                // completion. Blocking here could not end, so the wait has to throw
                // std::logic_error.
                pending->waitForCompletion();
                seen.set_value("returned");
            } catch (const std::logic_error&) {
                seen.set_value("logic_error");
            }
        },
        nullptr, 5000);
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), "logic_error");
    m_client->dispose();
    // The refused wait leaves the call intact: it can still be cancelled and waited for from the
    // test thread.
    EXPECT_EQ(pending->waitForCompletion(), RpcAsyncResult::kRpcError);
}

TEST_F(AsyncResultTest, CallbacksCreateClientsAndCallWithoutDeadlock) {
    // Services 2 and 3 are plain echo processors, so "d1" has no scripted meaning for them and
    // comes back as text. Service 3 is registered on the calling broker, where the in-process
    // client finds it.
    auto second = std::make_shared<echo::EchoProcessor>(m_server.broker);
    second->registerService(2);
    auto local = std::make_shared<echo::EchoProcessor>(m_caller.broker);
    local->registerService(3);
    std::promise<std::string> done;
    // Copied into the callbacks by value. Only the promise is taken by reference, and the test
    // waits for it before leaving.
    auto broker = m_caller.broker;
    std::string base = m_base;
    m_client->send_echo(
        "r",
        [&, broker, base](const std::string&, const std::shared_ptr<RpcAsyncResult>&) {
            // On the I/O thread: a new client of another service, then of an in-process one, each called.
            auto next = echo::EchoClient::createClient(broker, base + "2");
            next->send_echo(
                "d1",
                [&, broker](const std::string& text, const std::shared_ptr<RpcAsyncResult>&) {
                    auto inproc = echo::EchoClient::createClient(broker, "inproc://#3");
                    inproc->send_echo(
                        text + "+inproc",
                        [&](const std::string& last, const std::shared_ptr<RpcAsyncResult>&) {
                            done.set_value(last);
                        },
                        nullptr, 5000);
                },
                nullptr, 5000);
        },
        nullptr, 5000);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    // Shows that both hops ran: the text from service 2, extended before it went through service
    // 3.
    EXPECT_EQ(future.get(), "d1+inproc");
}

TEST_F(AsyncResultTest, StatusHookSeesEachStateOnce) {
    struct Watching : echo::EchoClient {
        using EchoClient::EchoClient;
        void connectionStatusChanged(std::shared_ptr<RpcClient>, transport::RpcTransportState::type state,
                                     transport::RpcTransportStatusChangedFlags::type) override {
            // The hook may run on another thread than the test, which reads the list under the
            // same lock.
            std::lock_guard<std::mutex> lock(mutex);
            states.push_back(state);
        }
        std::mutex mutex;
        std::vector<int> states;
    };
    struct WatchingFactory : RpcClient::Factory {
        // createClient<Watching> needs an object of that type, which the factory of EchoClient
        // would not make.
        std::shared_ptr<RpcClient> create(const std::shared_ptr<RpcServiceBroker>& b, const std::string& uri,
                                          const std::shared_ptr<locks::ILockable>& lock) const override {
            return std::make_shared<Watching>(b, uri, lock);
        }
    };
    // A broker of its own, so that its log holds the status changes of this client alone when they
    // are counted below.
    BrokerHandle fresh;
    auto client = RpcClient::createClient<Watching>(fresh.broker, utility::RpcUri(m_base + "1"), nullptr,
                                                    WatchingFactory());
    client->getTransport()->waitForConnection();
    EXPECT_EQ(client->echo("r"), "r");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(client->mutex);
        return !client->states.empty() && client->states.back() == 2;
    }));
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        // Compares neighbours, hence the start at 1: no state may be reported twice in a row,
        // though it may come back later.
        for (size_t i = 1; i < client->states.size(); ++i) {
            EXPECT_NE(client->states[i], client->states[i - 1]);
        }
        // One log entry for each call of the hook, so no change was logged without reaching the
        // client or the other way round.
        EXPECT_EQ(fresh.log->count("transportStatusChanged(broker: "), client->states.size());
    }
    // A live client of another type under the URI, and a factory that makes the wrong type.
    auto plain = echo::EchoClient::createClient(fresh.broker, m_base + "2");
    // Turns the outcome into a number: the code of the exception, or 0 when a client was created.
    auto code = [&](const std::string& uri, const RpcClient::Factory& factory) {
        try {
            RpcClient::createClient<Watching>(fresh.broker, utility::RpcUri(uri), nullptr, factory);
        } catch (const RpcException& e) {
            return static_cast<int32_t>(e.errorCode);
        }
        return 0;
    };
    // plain keeps an EchoClient alive under this URI, so the request meets an existing client that
    // is no Watching.
    EXPECT_EQ(code(m_base + "2", WatchingFactory()), RpcErrorCode::E_CLIENT_TYPE_INVALID);
    // No client exists for service 5, so the factory is asked, and the EchoClient it makes is of
    // the wrong type.
    EXPECT_EQ(code(m_base + "5", echo::EchoClient::Factory()),
              RpcErrorCode::E_FACTORY_DID_NOT_PROVIDE_VALID_CLIENT);
}
