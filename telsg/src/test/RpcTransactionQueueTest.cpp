// The transaction queue: order, refusals, destruction, and every way a transaction can end,
// including the faults that must not leave the queue busy.

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorlane/RpcServiceBroker.h"
#include "telsg/gen/TelSGEnums.h"
#include "telsg/runtime/Exceptions.h"
#include "telsg/src/RpcTransactionQueue.h"

namespace telsg {
namespace {

// Records every answer as "<method> <sequence id> <value>".
class RecordingProcessor : public quorlane::RpcServiceProcessor {
public:
    explicit RecordingProcessor(const std::shared_ptr<quorlane::RpcServiceBroker>& broker)
        : RpcServiceProcessor(broker, nullptr) {}
    quorlane::RpcServiceDescriptor getServiceDescriptor(const quorlane::RpcCallContext&) override {
        return {};
    }

    // The overloads of one name differ in the argument after the response, so the tests can pass
    // &RecordingProcessor::respondTo_ping and the other arguments decide which overload is taken:
    // none means the void answer, an OperationNotSupported the exception answer.
    void respondTo_ping(quorlane::RpcDeferredResponse response) { record("ping", response, "void"); }
    void respondTo_ping(quorlane::RpcDeferredResponse response, const exceptions::OperationNotSupported& e) {
        record("ping", response, e.message);
    }
    void respondTo_flag(quorlane::RpcDeferredResponse response, bool value) {
        record("flag", response, value ? "true" : "false");
    }
    void respondTo_flag(quorlane::RpcDeferredResponse response, const exceptions::OperationNotSupported& e) {
        record("flag", response, e.message);
    }

    // In the order given. Tests mostly compare the whole vector, so a missing, doubled or
    // reordered answer fails them.
    std::vector<std::string> answers;

private:
    // With sequence id 10, a void ping becomes "ping 10 void"; the expected strings below must
    // match this format exactly.
    void record(const char* method, const quorlane::RpcDeferredResponse& response, const std::string& value) {
        answers.push_back(std::string(method) + " " + std::to_string(response.sequenceId) + " " + value);
    }
};

using Queue = RpcTransactionQueue<RecordingProcessor>;

// Sets just the sequence id, which is enough to tell in the recorded answers which request was
// answered.
quorlane::RpcDeferredResponse request(int32_t sequenceId) {
    quorlane::RpcDeferredResponse deferred;
    deferred.sequenceId = sequenceId;
    return deferred;
}

class TransactionQueueTest : public ::testing::Test {
protected:
    // The queue is given the loop and the service by reference, so both must be constructed before
    // it; the order of the members below ensures that. The fixture's own pointer accounts for a
    // use count of 1, and a count of 2 in the tests means the queue holds the service too.
    TransactionQueueTest()
        : broker(std::make_shared<quorlane::RpcServiceBroker>(1, nullptr, 0)),
          processor(std::make_shared<RecordingProcessor>(broker)),
          queue(std::make_unique<Queue>(io, *processor, "Test")) {}
    // The queue goes before the broker is shut down. A test may have destroyed the queue already;
    // resetting the empty pointer again does nothing.
    ~TransactionQueueTest() override {
        queue.reset();
        broker->shutdown();
    }

    // The failure answer every ping carries: the transport-error answer of the services.
    Queue::Fail pingFailure(int32_t sequenceId) {
        // Only builds the closure. It is handed over when a transaction is opened, and it produces
        // the answer if that transaction ends by an exception instead of by closeTransaction.
        return queue->failureAnswer(&RecordingProcessor::respondTo_ping, request(sequenceId),
                                    exceptions::OperationNotSupported("INTERNAL TELSG ERROR"), "ping");
    }
    // A ping that answers void as soon as it starts.
    bool openPing(int16_t client, int32_t sequenceId, std::vector<int32_t>* started = nullptr) {
        // Returns false if the queue refuses the request. The start closure runs later, from the
        // loop, so a vector passed as started must live until the loop has run.
        return queue->openTransaction(
            client, "ping",
            [this, sequenceId, started] {
                if (started)
                    started->push_back(sequenceId);
                queue->closeTransaction(&RecordingProcessor::respondTo_ping, request(sequenceId), "ping");
            },
            pingFailure(sequenceId));
    }
    // One transaction that stays running, and kMaxWaiting client requests behind it.
    void fillBehindASlowOne() {
        // The empty start closure never closes its transaction, so it stays running until the test
        // itself calls closeTransaction. A failed ASSERT leaves just this helper, which is why
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(queue->openTransaction(
            0, "slow", [] {}, nullptr));
        // Lets the slow one start now, so a later closeTransaction ends a transaction that is
        // really running.
        runLoop();
        // A different client for each ping, because a second waiting ping of the same client would
        // be refused as a duplicate before the bound is reached.
        for (int16_t id = 1; id <= static_cast<int16_t>(Queue::kMaxWaiting); ++id) {
            ASSERT_TRUE(openPing(id, id)) << id;
        }
    }

    void runLoop() {
        // Once run() has returned for lack of work, the io_service counts as stopped and another
        // run() would return at once; restart() clears that, so a test can run the loop several
        // times. A transaction left open does not keep run() from returning.
        io.restart();
        io.run();
    }

    // Members are destroyed in reverse order, so the loop declared first outlives the queue that
    // refers to it.
    boost::asio::io_service io;
    std::shared_ptr<quorlane::RpcServiceBroker> broker;
    std::shared_ptr<RecordingProcessor> processor;
    // Held by pointer so that a test can destroy the queue while closures made by it are still
    // around.
    std::unique_ptr<Queue> queue;
};

TEST_F(TransactionQueueTest, StartRunsOnlyOnTheEventLoopAndHoldsTheService) {
    std::vector<int32_t> started;
    ASSERT_TRUE(openPing(1, 10, &started));
    // Opening only schedules the start: the queue is busy from here on, but the closure has not
    // run.
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(queue->busy());
    EXPECT_EQ(processor.use_count(), 2);  // the queue keeps the service alive while busy
    runLoop();
    EXPECT_EQ(started, std::vector<int32_t>{10});
    EXPECT_FALSE(queue->busy());
    EXPECT_EQ(processor.use_count(), 1);
    EXPECT_EQ(processor->answers, std::vector<std::string>{"ping 10 void"});
}

// A request is a duplicate only if both client and method match one that is still waiting. The
// running one does not count, since ping 2 is accepted while ping 1 is current.
TEST_F(TransactionQueueTest, WaitingDuplicateIsRefusedOthersRunInArrivalOrder) {
    std::vector<int32_t> started;
    ASSERT_TRUE(openPing(5, 1, &started));
    EXPECT_TRUE(openPing(5, 2, &started));   // same as the running one: queued
    EXPECT_FALSE(openPing(5, 3, &started));  // same as a waiting one: refused
    EXPECT_TRUE(openPing(6, 4, &started));   // other client
    EXPECT_TRUE(queue->openTransaction(
        5, "flag",
        [this, &started] {
            started.push_back(5);
            queue->closeTransaction(&RecordingProcessor::respondTo_flag, request(5), true, "flag", "true");
        },
        nullptr));  // other method
    // Pings 2 and 4 and the flag. Ping 1 is the current one and ping 3 was refused.
    EXPECT_EQ(queue->waiting(), 3u);
    // The name of the transaction that starts next, here ping 2; empty once nothing waits.
    EXPECT_EQ(queue->nextWaiting(), "ping");
    runLoop();
    EXPECT_EQ(queue->nextWaiting(), "");
    EXPECT_EQ(started, (std::vector<int32_t>{1, 2, 4, 5}));
    EXPECT_EQ(processor->answers,
              (std::vector<std::string>{"ping 1 void", "ping 2 void", "ping 4 void", "flag 5 true"}));
    EXPECT_FALSE(queue->busy());
    EXPECT_TRUE(openPing(5, 6));  // idle again: starts at once
    runLoop();
    EXPECT_EQ(processor->answers.back(), "ping 6 void");
}

TEST_F(TransactionQueueTest, ClientRequestsBeyondTheBoundAreRefused) {
    constexpr std::size_t kMax = Queue::kMaxWaiting;
    ASSERT_NO_FATAL_FAILURE(fillBehindASlowOne());
    // A client that has nothing waiting, so the refusal can come only from the bound and not from
    // the duplicate check.
    EXPECT_FALSE(openPing(static_cast<int16_t>(kMax + 1), 0));
    // Client 1 has a ping waiting but no flag, so this too is refused because of the bound.
    EXPECT_FALSE(queue->openTransaction(
        1, "flag", [] {}, nullptr));
    EXPECT_EQ(queue->waiting(), kMax);
    bool serviceRan = false;
    // Without a client and a method the bound does not apply: this one is queued as number kMax +
    // 1.
    queue->openTransaction(
        [this, &serviceRan] {
            serviceRan = true;
            // Without arguments the transaction ends and no answer is recorded, so the count of
            // answers below stays at kMax.
            queue->closeTransaction();
        },
        nullptr);
    EXPECT_EQ(queue->waiting(), kMax + 1);
    queue->closeTransaction();  // the slow one ends: all that waits runs
    runLoop();
    EXPECT_EQ(processor->answers.size(), kMax);
    EXPECT_TRUE(serviceRan);
    EXPECT_FALSE(queue->busy());
}

TEST_F(TransactionQueueTest, OwnTransactionsPassTheBoundAndReplaceTheSameWaiting) {
    constexpr std::size_t kMax = Queue::kMaxWaiting;
    ASSERT_NO_FATAL_FAILURE(fillBehindASlowOne());
    std::vector<std::string> own;
    auto openOwn = [this, &own](int16_t client, const char* name) {
        // Takes the same arguments as a client's request, but is opened as the service's own: a
        // full queue does not refuse it, and a waiting own transaction with the same client and
        // name is replaced.
        return queue->openOwnTransaction(
            client, name,
            [this, &own, name] {
                own.push_back(name);
                queue->closeTransaction();
            },
            nullptr);
    };
    EXPECT_TRUE(openOwn(1, "disconnect"));
    EXPECT_TRUE(openOwn(1, "disconnect")) << "takes the place of the same one waiting";
    EXPECT_TRUE(openOwn(0, "status"));
    EXPECT_FALSE(openPing(static_cast<int16_t>(kMax + 1), 0)) << "clients stay bounded";
    // The kMax pings, one disconnect and one status; the second disconnect added nothing.
    EXPECT_EQ(queue->waiting(), kMax + 2);
    // Alternating kinds stay bounded too: one of each waits, the newest.
    for (int round = 0; round < 100; ++round) {
        // 200 calls leave two entries, because each call replaces the waiting one of its own kind
        // even when the other kind was opened in between.
        EXPECT_TRUE(openOwn(-1, "forbidData"));
        EXPECT_TRUE(openOwn(-1, "forbidRoaming"));
    }
    EXPECT_EQ(queue->waiting(), kMax + 4);
    queue->closeTransaction();
    runLoop();
    // Each kind ran once, although disconnect was opened twice and the last two 100 times each.
    EXPECT_EQ(own, (std::vector<std::string>{"disconnect", "status", "forbidData", "forbidRoaming"}));
    EXPECT_EQ(processor->answers.size(), kMax);
    EXPECT_FALSE(queue->busy());
    EXPECT_TRUE(openOwn(1, "disconnect"));  // idle: starts at once
    runLoop();
    // The four from above and the disconnect just opened.
    EXPECT_EQ(own.size(), 5u);
}

TEST_F(TransactionQueueTest, TheNewestOwnTransactionWaitsAfterEverythingOpenedBeforeIt) {
    // Keeps the queue occupied, so that everything opened below waits and can be replaced or
    // cancelled.
    ASSERT_TRUE(queue->openTransaction(
        0, "slow", [] {}, nullptr));
    runLoop();
    std::vector<std::string> own;
    auto openOwn = [this, &own](int16_t client, const char* name) {
        return queue->openOwnTransaction(
            client, name,
            [this, &own, client, name] {
                own.push_back(std::string(name) + " " + std::to_string(client));
                queue->closeTransaction();
            },
            nullptr);
    };
    // The newest disconnect runs after the connect opened before it, and only once.
    EXPECT_TRUE(openOwn(1, "disconnect"));
    EXPECT_TRUE(openOwn(1, "connect"));
    // Replacing removes the old entry and puts the new one at the end: disconnect, connect becomes
    // connect, disconnect. Keeping the old place would run the disconnect first and leave the
    // client connected.
    EXPECT_TRUE(openOwn(1, "disconnect"));
    EXPECT_TRUE(openOwn(1, "disconnect"));
    // After a client's request opened before it.
    EXPECT_TRUE(openOwn(-1, "ping"));
    EXPECT_TRUE(openPing(5, 5));
    // Moves behind client 5's ping for the same reason, so the own ping opened first no longer
    // holds a place.
    EXPECT_TRUE(openOwn(-1, "ping"));
    EXPECT_TRUE(openPing(-1, 6)) << "a client's request is not taken for an own transaction";
    // In order: connect 1, disconnect 1, client 5's ping, the own ping of -1 and the client
    // request of -1. The last two share client and name and still both wait.
    EXPECT_EQ(queue->waiting(), 5u);
    queue->closeTransaction();
    runLoop();
    EXPECT_EQ(own, (std::vector<std::string>{"connect 1", "disconnect 1", "ping -1"}));
    EXPECT_EQ(processor->answers, (std::vector<std::string>{"ping 5 void", "ping 6 void"}));
    // A cancelled own transaction never starts; a client's request is never cancelled.
    ASSERT_TRUE(queue->openTransaction(
        0, "slow", [] {}, nullptr));
    runLoop();
    EXPECT_TRUE(openOwn(1, "connect"));
    EXPECT_TRUE(openPing(5, 5));
    // Returns how many waiting transactions were removed. The second call names client 5's ping,
    // which does wait, and gets 0 because a client's request is owed an answer.
    EXPECT_EQ(queue->cancelOwnTransactions(1, "connect"), 1u);
    EXPECT_EQ(queue->cancelOwnTransactions(5, "ping"), 0u);
    queue->closeTransaction();
    runLoop();
    // Still the three from before: the cancelled connect did not run.
    EXPECT_EQ(own.size(), 3u);
    // Pings 5 and 6 from the first part and ping 5 from the second.
    EXPECT_EQ(processor->answers.size(), 3u);
    EXPECT_FALSE(queue->busy());
}

// The duplicate check must forget a request when it leaves the waiting queue, whether it has ended
// or is now running; otherwise a client could never repeat it.
TEST_F(TransactionQueueTest, ARequestThatLeftTheQueueMayComeAgain) {
    ASSERT_TRUE(queue->openTransaction(
        0, "slow", [] {}, nullptr));
    ASSERT_TRUE(openPing(1, 1));
    ASSERT_TRUE(queue->openTransaction(
        2, "slow", [] {}, nullptr));
    runLoop();
    queue->closeTransaction();  // ping 1 runs and ends, client 2's slow one stays running
    runLoop();
    ASSERT_EQ(processor->answers, std::vector<std::string>{"ping 1 void"});
    // Client 1's first ping has ended, so this one is accepted; it now waits itself, and so the
    // next one is refused.
    EXPECT_TRUE(openPing(1, 2));
    EXPECT_FALSE(openPing(1, 3));
    // The same request by client 2 is running, not waiting, so it may be queued once more.
    EXPECT_TRUE(queue->openTransaction(
        2, "slow", [] {}, nullptr));
}

TEST_F(TransactionQueueTest, TransactionsWithoutClientAreNeverRefused) {
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        queue->openTransaction(
            [this, &order, i] {
                order.push_back(i);
                queue->closeTransaction();
            },
            nullptr);
    }
    // The first counts as current from the moment it is opened, before the loop has run, so two
    // wait.
    EXPECT_EQ(queue->waiting(), 2u);
    runLoop();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(queue->busy());
}

// Destruction also leaves out the failure answer, although the current transaction was given one.
TEST_F(TransactionQueueTest, DestroyingABusyQueueRunsAndAnswersNothing) {
    std::vector<int32_t> started;
    ASSERT_TRUE(queue->openTransaction(
        1, "ping", [&started] { started.push_back(1); }, pingFailure(1)));
    ASSERT_TRUE(openPing(2, 2, &started));
    // The start of ping 1 is already posted to the loop and cannot be taken back, so the handler
    // itself must notice that its queue no longer exists.
    queue.reset();
    runLoop();  // the posted start finds the queue gone
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(processor->answers.empty());
    EXPECT_EQ(processor.use_count(), 1);
}

TEST_F(TransactionQueueTest, DroppedAtShutdownReleasesTheServiceAndIgnoresLateCompletions) {
    std::vector<int32_t> started;
    ASSERT_TRUE(queue->openTransaction(
        1, "ping", [&started] { started.push_back(1); }, pingFailure(1)));  // stays running
    ASSERT_TRUE(openPing(2, 2, &started));
    runLoop();
    ASSERT_EQ(started, std::vector<int32_t>{1});
    ASSERT_EQ(processor.use_count(), 2);
    // Unlike destruction, this leaves the queue object usable for calls: it releases the service
    // at once, ignores a later close and refuses new requests.
    queue->dropTransactions();
    EXPECT_EQ(processor.use_count(), 1);  // no cycle keeps the service alive
    queue->closeTransaction();            // the running call's late answer
    EXPECT_FALSE(openPing(3, 3, &started));
    runLoop();
    EXPECT_EQ(started, std::vector<int32_t>{1});
    EXPECT_TRUE(processor->answers.empty());
    EXPECT_EQ(processor.use_count(), 1);
}

// Each case is one transaction between two pings; whatever happens inside it, it is answered
// exactly once and the queue goes on with the next ping.
struct EndCase {
    const char* name;
    // Body of the transaction's start closure; "later" posts a completion to the loop.
    std::function<void(Queue& queue, boost::asio::io_service& io)> start;
    // In the format of the recorder; the transaction under test has sequence id 7.
    const char* answer;
};

// Call it while the transaction is running, because guard ties the completion to the transaction
// current at that moment. The guard also catches what the completion throws and turns it into that
// transaction's failure answer.
void postLater(Queue& queue, boost::asio::io_service& io, std::function<void()> completion) {
    io.post(queue.guard(std::move(completion)));
}

// The closures capture nothing from a test and get the queue and the loop as arguments, so one
// static table can serve a fixture created later. Cases that close their transaction expect the
// answer they gave; cases that throw first expect the text of pingFailure.
const EndCase kEndCases[] = {
    {"closes with void answer",
     [](Queue& q, boost::asio::io_service&) {
         q.closeTransaction(&RecordingProcessor::respondTo_ping, request(7), "ping");
     },
     "ping 7 void"},
    {"closes with declared exception",
     [](Queue& q, boost::asio::io_service&) {
         q.closeTransaction(&RecordingProcessor::respondTo_ping, request(7),
                            exceptions::OperationNotSupported("OPERATION PENDING"), "ping");
     },
     "ping 7 OPERATION PENDING"},
    {"closes later from a completion",
     [](Queue& q, boost::asio::io_service& io) {
         // Here the start closure returns with the transaction still open; the posted completion
         // closes it on a later turn of the loop.
         postLater(q, io,
                   [&q] { q.closeTransaction(&RecordingProcessor::respondTo_ping, request(7), "ping"); });
     },
     "ping 7 void"},
    {"start closure throws", [](Queue&, boost::asio::io_service&) { throw std::runtime_error("refused"); },
     "ping 7 INTERNAL TELSG ERROR"},
    {"start closure throws a non-standard exception", [](Queue&, boost::asio::io_service&) { throw 42; },
     "ping 7 INTERNAL TELSG ERROR"},
    {"malformed data in a completion ",
     [](Queue& q, boost::asio::io_service& io) { postLater(q, io, [] { (void)std::stoi("abc"); }); },
     "ping 7 INTERNAL TELSG ERROR"},
    {"enumeration out of range in a completion",
     [](Queue& q, boost::asio::io_service& io) {
         // 9 is outside the enumeration, and the case relies on toString throwing for it.
         postLater(q, io,
                   [] { (void)::toString(static_cast<communication::telephoneSG::TelSGPDPType::type>(9)); });
     },
     "ping 7 INTERNAL TELSG ERROR"},
    {"transport error in a completion",
     [](Queue& q, boost::asio::io_service& io) {
         postLater(q, io, [] {
             throw boost::system::system_error(make_error_code(boost::system::errc::connection_reset));
         });
     },
     "ping 7 INTERNAL TELSG ERROR"},
    {"transport error after the completion already answered",
     [](Queue& q, boost::asio::io_service& io) {
         // The completion gives the same text as the failure answer, so a second answer would show
         // only as an extra entry in the list, not as a different one.
         postLater(q, io, [&q] {
             q.closeTransaction(&RecordingProcessor::respondTo_ping, request(7),
                                exceptions::OperationNotSupported("INTERNAL TELSG ERROR"), "ping");
             throw boost::system::system_error(make_error_code(boost::system::errc::connection_reset));
         });
     },
     "ping 7 INTERNAL TELSG ERROR"},
};

// The ping before the case puts the transaction through the waiting queue, and the ping after it
// proves that the queue went on. A queue left busy would lack "ping 8 void".
TEST_F(TransactionQueueTest, EveryEndAnswersOnceAndFreesTheQueue) {
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.name);
        // All cases share one queue and one processor, so each case must begin without the answers
        // of the last and also finds out whether the last left the queue usable.
        processor->answers.clear();
        ASSERT_TRUE(openPing(1, 6));
        bool completionDone = false;
        ASSERT_TRUE(queue->openTransaction(
            2, "ping",
            [this, &c, &completionDone] {
                // What the case throws here leaves the start closure and is caught by the queue,
                // which then gives the failure answer.
                c.start(*queue, io);
                io.post([&completionDone] { completionDone = true; });
            },
            pingFailure(7)));
        ASSERT_TRUE(openPing(3, 8));
        runLoop();
        EXPECT_EQ(processor->answers, (std::vector<std::string>{"ping 6 void", c.answer, "ping 8 void"}));
        EXPECT_FALSE(queue->busy());
        EXPECT_EQ(processor.use_count(), 1);
    }
}

TEST_F(TransactionQueueTest, LateCompletionOfAClosedTransactionTouchesNothing) {
    std::function<void()> late;
    ASSERT_TRUE(queue->openTransaction(
        1, "ping",
        [this, &late] {
            // Guarded while transaction 1 runs, then kept past its end. Called later it would
            // throw, and without the tie to transaction 1 that exception would fail whichever
            // transaction is current.
            late = queue->guard([] { throw std::runtime_error("late reply"); });
            queue->closeTransaction(&RecordingProcessor::respondTo_ping, request(1), "ping");
        },
        pingFailure(1)));
    ASSERT_TRUE(queue->openTransaction(
        2, "ping", [] {}, pingFailure(2)));  // stays running
    runLoop();
    ASSERT_TRUE(late);
    late();  // belongs to transaction 1: must not fail transaction 2
    // No failure answer for transaction 2, and the queue is still busy with it.
    EXPECT_EQ(processor->answers, std::vector<std::string>{"ping 1 void"});
    EXPECT_TRUE(queue->busy());
    queue->closeTransaction(&RecordingProcessor::respondTo_ping, request(2), "ping");
    queue.reset();
    // The guarded closure must find out that the queue is destroyed before it touches it; the
    // count of answers stays at two, one for each transaction.
    late();  // the queue is gone
    EXPECT_EQ(processor->answers.size(), 2u);
}

// A transaction cut while its call is out: the call's late reply must neither answer again nor
// close the transaction that runs next. Each case cuts transaction 1 another way.
struct CutCase {
    const char* name;
    // Start of transaction 1: issues the call (stores its guarded completion), then is cut.
    std::function<void(Queue& queue, boost::asio::io_service& io, std::function<void()>& late)> start;
    const char* answer;  // transaction 1's one answer
};

const CutCase kCutCases[] = {
    {"start throws after the call went out",
     [](Queue& q, boost::asio::io_service&, std::function<void()>& late) {
         // Stored and not posted, so the test decides when the reply arrives: after transaction 2
         // has become the running one.
         late =
             q.guard([&q] { q.closeTransaction(&RecordingProcessor::respondTo_ping, request(1), "ping"); });
         throw std::runtime_error("second call refused");
     },
     "ping 1 INTERNAL TELSG ERROR"},
    {"a completion throws after the next call went out",
     [](Queue& q, boost::asio::io_service& io, std::function<void()>& late) {
         // Two guards of the same transaction: the outer completion throws, which ends transaction
         // 1, and this must also make the inner one in late ineffective.
         postLater(q, io, [&q, &late] {
             late = q.guard(
                 [&q] { q.closeTransaction(&RecordingProcessor::respondTo_ping, request(1), "ping"); });
             throw std::runtime_error("malformed reply");
         });
     },
     "ping 1 INTERNAL TELSG ERROR"},
};

// Here the late completion would close normally and not throw. If it got through, it would record
// "ping 1 void" as a second answer and end transaction 2, which would start ping 3.
TEST_F(TransactionQueueTest, LateReplyOfACutTransactionDoesNotAnswerTheNext) {
    for (const CutCase& c : kCutCases) {
        SCOPED_TRACE(c.name);
        processor->answers.clear();
        std::function<void()> late;
        std::vector<int32_t> started;
        ASSERT_TRUE(queue->openTransaction(
            1, "ping", [this, &c, &late] { c.start(*queue, io, late); }, pingFailure(1)));
        // Its start closure only notes that it ran, so it is still open when the late reply comes.
        ASSERT_TRUE(queue->openTransaction(
            2, "ping", [&started] { started.push_back(2); }, pingFailure(2)));  // stays pending
        ASSERT_TRUE(openPing(3, 3, &started));
        runLoop();
        ASSERT_EQ(started, std::vector<int32_t>{2});
        ASSERT_TRUE(late);
        late();  // the cut call's reply arrives while transaction 2 waits for its own
        runLoop();
        EXPECT_EQ(processor->answers, std::vector<std::string>{c.answer});
        EXPECT_TRUE(queue->busy());
        EXPECT_EQ(started, std::vector<int32_t>{2});  // transaction 3 still waits
        // Transaction 2 is still there to be closed properly, and only this close lets ping 3 run.
        queue->closeTransaction(&RecordingProcessor::respondTo_ping, request(2), "ping");
        runLoop();
        EXPECT_EQ(processor->answers, (std::vector<std::string>{c.answer, "ping 2 void", "ping 3 void"}));
        EXPECT_FALSE(queue->busy());
    }
}

}  // namespace
}  // namespace telsg
