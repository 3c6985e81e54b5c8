// The generated processors and clients of both services over TCP loopback: every call with
// every kind of answer, library errors, events by level, deferred and late answers.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "quorlane/transport/RpcTransport.h"
#include "telsg/gen/test/TelSGProviderConnectionSettingServiceHarness.h"
#include "telsg/gen/test/TelSGServiceHarness.h"

namespace telsg {
namespace test {
namespace {

namespace pcs = TelSGProviderConnectionSettingServiceHarness;
namespace tel = TelSGServiceHarness;

// A server broker hosting the service under test on a level-6 loopback server, and a client
// broker with a connected test client.
template <class H>
struct Stage {
    Stage() {
        port = addLoopbackServer(*server.broker, 6);
        service = std::make_shared<typename H::TestService>(server.broker, calls);
        service->registerService(H::kServiceId);
        client = connect(client_broker.broker, port, events);
    }

    static std::shared_ptr<typename H::Client> connect(
        const std::shared_ptr<quorlane::RpcServiceBroker>& broker, uint16_t port, Queue<Arrival>& events) {
        auto made = H::Client::createClient(broker, loopbackUri(port, H::kServiceId),
                                            typename H::TestClient::QueueFactory(events));
        made->getTransport()->waitForConnection();
        return made;
    }

    BrokerHolder server;
    BrokerHolder client_broker;
    Queue<Arrival> calls;
    Queue<Arrival> events;
    uint16_t port = 0;
    std::shared_ptr<typename H::TestService> service;
    std::shared_ptr<typename H::Client> client;
};

// Every call, asynchronously and blocking, with every answer it can get; the service answers
// from the test thread, after the handler has returned.
template <class H>
void roundTripEveryCall() {
    Stage<H> stage;
    uint32_t seed = 1;
    for (const auto& method : H::methodCases()) {
        for (bool blocking : {false, true}) {
            for (Answer answer : method.answers()) {
                SCOPED_TRACE(std::string(method.name) + (blocking ? " blocking " : " async ") +
                             answerName(answer));
                ++seed;
                OutcomeSlot slot;
                std::future<Outcome> sync;
                std::shared_ptr<quorlane::RpcAsyncResult> pending;
                if (blocking) {
                    sync =
                        std::async(std::launch::async, [&] { return method.callSync(*stage.client, seed); });
                } else {
                    pending = method.sendAsync(*stage.client, seed, slot);
                }
                if (!method.answeredByProcessor) {
                    Arrival arrival;
                    ASSERT_TRUE(stage.calls.pop(arrival));
                    EXPECT_EQ(arrival.name, method.name);
                    EXPECT_EQ(arrival.hex, method.argumentsHex(seed));
                    method.answer(*stage.service, arrival.response, answer, seed);
                }
                Outcome got = blocking ? sync.get() : slot.wait();
                EXPECT_EQ(got, method.expected(answer, seed));
            }
        }
    }
    EXPECT_EQ(stage.calls.size(), 0u);
}

TEST(ServiceRoundTrip, EveryProviderConnectionSettingCall) {
    roundTripEveryCall<pcs::Harness>();
}

TEST(ServiceRoundTrip, EveryTelephoneCall) {
    roundTripEveryCall<tel::Harness>();
}

// Pending calls of every method, asynchronous and blocking, ended by `end`; all with `code`.
template <class H, class End>
void endEveryPendingCall(int32_t code, End end) {
    Stage<H> stage;
    std::vector<std::unique_ptr<OutcomeSlot>> slots;
    std::vector<std::shared_ptr<quorlane::RpcAsyncResult>> pending;
    std::vector<std::future<Outcome>> blocked;
    size_t served = 0;
    uint32_t seed = 100;
    for (const auto& method : H::methodCases()) {
        if (method.answeredByProcessor) {
            continue;
        }
        slots.push_back(std::make_unique<OutcomeSlot>());
        pending.push_back(method.sendAsync(*stage.client, ++seed, *slots.back()));
        blocked.push_back(std::async(
            std::launch::async, [&stage, &method, seed] { return method.callSync(*stage.client, seed); }));
        served += 2;
    }
    ASSERT_TRUE(stage.calls.waitForSize(served));
    end(stage);
    for (auto& slot : slots) {
        EXPECT_EQ(slot->wait(), libraryError(code));
    }
    for (auto& b : blocked) {
        EXPECT_EQ(b.get(), libraryError(code));
    }
}

template <class H>
void closeServerSide(Stage<H>& stage) {
    Arrival arrival;
    ASSERT_TRUE(stage.calls.pop(arrival));
    arrival.response.transport->close();
}

TEST(ServiceLibraryErrors, TransportClosedEndsEveryPendingCall) {
    endEveryPendingCall<pcs::Harness>(265, closeServerSide<pcs::Harness>);
    endEveryPendingCall<tel::Harness>(265, closeServerSide<tel::Harness>);
}

TEST(ServiceLibraryErrors, DisposeCancelsEveryPendingCall) {
    endEveryPendingCall<pcs::Harness>(770, [](Stage<pcs::Harness>& s) { s.client->dispose(); });
    endEveryPendingCall<tel::Harness>(770, [](Stage<tel::Harness>& s) { s.client->dispose(); });
}

// No server behind the port: every call, async and blocking, ends with E_TRANSPORT_NOT_OPEN,
// and the broker keeps no pending call.
template <class H>
void everyCallUnconnected() {
    BrokerHolder holder;
    // A port that nothing listens on, held so that no other test's server takes it meanwhile.
    boost::asio::io_service io;
    boost::asio::ip::tcp::socket held(io);
    held.open(boost::asio::ip::tcp::v4());
    held.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    uint16_t port = held.local_endpoint().port();
    auto client = H::Client::createClient(holder.broker, loopbackUri(port, H::kServiceId));
    ASSERT_TRUE(eventually([&] {
        return client->getTransport()->getState() != quorlane::transport::RpcTransportState::CONNECTING;
    }));
    // The broker hears of the failed connect through a post on the transport's own thread; let
    // it run first, or it would end the first call below as closed rather than not open.
    std::promise<void> drained;
    client->getTransport()->ioService->post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    uint32_t seed = 0;
    for (const auto& method : H::methodCases()) {
        SCOPED_TRACE(method.name);
        OutcomeSlot slot;
        auto pending = method.sendAsync(*client, ++seed, slot);
        EXPECT_EQ(slot.wait(), libraryError(256));
        EXPECT_EQ(method.callSync(*client, seed), libraryError(256));
    }
    EXPECT_EQ(holder.broker->getPendingRequestCount(), 0u);
    EXPECT_FALSE(client->verifyClient());
}

TEST(ServiceLibraryErrors, NotConnected) {
    everyCallUnconnected<pcs::Harness>();
    everyCallUnconnected<tel::Harness>();
}

TEST(ServiceLibraryErrors, DisposedClientRefusesAtOnce) {
    Stage<tel::Harness> stage;
    stage.client->dispose();
    OutcomeSlot slot;
    for (const auto& method : tel::Harness::methodCases()) {
        try {
            method.sendAsync(*stage.client, 1, slot);
            ADD_FAILURE() << method.name;
        } catch (const quorlane::exceptions::RpcException& e) {
            EXPECT_EQ(e.errorCode, 2) << method.name;
        }
    }
    EXPECT_EQ(slot.count(), 0);
    EXPECT_EQ(stage.calls.size(), 0u);
}

// Every event reaches the two level-6 connections and not the level-2 one.
template <class H>
void eventsByLevel() {
    BrokerHolder server;
    uint16_t high = addLoopbackServer(*server.broker, 6);
    uint16_t low = addLoopbackServer(*server.broker, 2);
    Queue<Arrival> calls;
    auto service = std::make_shared<typename H::TestService>(server.broker, calls);
    service->registerService(H::kServiceId);
    BrokerHolder brokers[3];
    Queue<Arrival> received[3];
    std::shared_ptr<typename H::Client> clients[3];
    uint16_t ports[3] = {high, high, low};
    for (int i = 0; i < 3; ++i) {
        clients[i] = Stage<H>::connect(brokers[i].broker, ports[i], received[i]);
        // Known to the server once answered; getServiceDescriptor needs no level.
        EXPECT_TRUE(clients[i]->verifyClient());
    }
    uint32_t seed = 7;
    for (const auto& event : H::eventCases()) {
        event.raise(*service, ++seed, 0);
        for (int i = 0; i < 2; ++i) {
            Arrival arrival;
            ASSERT_TRUE(received[i].pop(arrival)) << event.name;
            EXPECT_EQ(arrival.name, event.name);
            EXPECT_EQ(arrival.hex, event.argumentsHex(seed));
        }
    }
    // A reply on the level-2 connection comes after anything sent on it before.
    EXPECT_TRUE(clients[2]->verifyClient());
    EXPECT_EQ(received[2].size(), 0u);
    // Not registered any more: nothing is sent.
    service->unregisterService();
    H::eventCases().front().raise(*service, 1, 0);
    try {
        clients[0]->getServiceDescriptor();
        ADD_FAILURE() << "answered while unregistered";
    } catch (const quorlane::exceptions::RpcException& e) {
        EXPECT_EQ(e.errorCode, 512);
        EXPECT_EQ(e.message, "Service with ID " + std::to_string(H::kServiceId) + " was not found");
    }
    EXPECT_EQ(received[0].size(), 0u);
}

TEST(ServiceEvents, ReachConnectionsOfSufficientLevel) {
    eventsByLevel<pcs::Harness>();
    eventsByLevel<tel::Harness>();
}

TEST(ServiceEvents, DisposedClientReceivesNothing) {
    Stage<tel::Harness> stage;
    auto second = Stage<tel::Harness>::connect(stage.client_broker.broker, stage.port, stage.events);
    EXPECT_EQ(second, stage.client);
    stage.client->dispose();
    tel::Harness::eventCases().front().raise(*stage.service, 1, 0);
    auto other = Stage<tel::Harness>::connect(stage.client_broker.broker, stage.port, stage.events);
    EXPECT_NE(other, stage.client);
    EXPECT_TRUE(other->verifyClient());
    EXPECT_EQ(stage.events.size(), 0u);
}

// The implementation keeps the deferred response and answers from a thread of its own after
// the handler has returned.
TEST(ServiceAnswers, DeferredAnswerFromAnotherThread) {
    Stage<pcs::Harness> stage;
    const auto& method = pcs::Harness::methodCases()[4];  // getProviderConnectionSetting
    ASSERT_STREQ(method.name, "getProviderConnectionSetting");
    OutcomeSlot slot;
    auto pending = method.sendAsync(*stage.client, 3, slot);
    Arrival arrival;
    ASSERT_TRUE(stage.calls.pop(arrival));
    EXPECT_EQ(slot.count(), 0);
    std::thread answering([&] { method.answer(*stage.service, arrival.response, Answer::X1, 3); });
    answering.join();
    EXPECT_EQ(slot.wait(), method.expected(Answer::X1, 3));
}

// Answering a call whose client has gone returns normally and sends nothing.
TEST(ServiceAnswers, AnswerAfterTheClientDisconnected) {
    Stage<tel::Harness> stage;
    const auto& methods = tel::Harness::methodCases();
    std::vector<Arrival> arrivals;
    std::vector<OutcomeSlot> slots(methods.size());
    for (size_t i = 0; i < methods.size(); ++i) {
        if (!methods[i].answeredByProcessor) {
            methods[i].sendAsync(*stage.client, 1, slots[i]);
            arrivals.emplace_back();
            ASSERT_TRUE(stage.calls.pop(arrivals.back()));
        }
    }
    stage.client->dispose();
    stage.client_broker.broker->shutdown();
    auto transport = arrivals.front().response.transport;
    ASSERT_TRUE(eventually(
        [&] { return transport->getState() == quorlane::transport::RpcTransportState::DISCONNECTED; }));
    size_t k = 0;
    for (const auto& method : methods) {
        if (method.answeredByProcessor) {
            continue;
        }
        for (Answer answer : method.answers()) {
            EXPECT_NO_THROW(method.answer(*stage.service, arrivals[k].response, answer, 1)) << method.name;
        }
        ++k;
    }
}

// A blocking call on the I/O thread that must deliver its reply refuses instead of hanging.
TEST(ServiceClient, BlockingCallOnTheIoThreadThrowsLogicError) {
    Stage<pcs::Harness> stage;
    auto client = stage.client;
    std::promise<std::string> seen;
    client->send_getServiceDescriptor(
        [&seen, client](const quorlane::RpcServiceDescriptor&,
                        const std::shared_ptr<quorlane::RpcAsyncResult>&) {
            try {
                client->getServiceDescriptor();
                seen.set_value("returned");
            } catch (const std::logic_error&) {
                seen.set_value("logic_error");
            }
        },
        nullptr, nullptr);
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), "logic_error");
    EXPECT_TRUE(client->verifyClient());
}

// A client created by reference over a live client of another type takes the registry entry;
// disposing the older client leaves the newer one registered (and receiving events).
TEST(ServiceClient, DisposingAnOlderClientKeepsTheNewerEntry) {
    BrokerHolder server;
    uint16_t port = addLoopbackServer(*server.broker, 6);
    Queue<Arrival> calls;
    auto service = std::make_shared<pcs::TestService>(server.broker, calls);
    service->registerService(pcs::kServiceId);
    BrokerHolder holder;
    std::string uri = loopbackUri(port, pcs::kServiceId);
    auto older = tel::Client::createClient(holder.broker, uri);
    EXPECT_THROW(pcs::Client::createClient(holder.broker, uri), quorlane::exceptions::RpcException);
    quorlane::RpcServiceReference reference;
    reference.serviceDescriptor.serviceType =
        "communication.telephoneSG.TelSGProviderConnectionSettingService";
    reference.serviceUris.emplace_back(uri);
    Queue<Arrival> events;
    auto newer = pcs::Client::createClient(holder.broker, reference, pcs::TestClient::QueueFactory(events));
    newer->getTransport()->waitForConnection();
    older->dispose();
    EXPECT_EQ(pcs::Client::createClient(holder.broker, uri), newer);
    EXPECT_TRUE(newer->verifyClient());
    EXPECT_TRUE(older->isDisposed());
    pcs::Harness::eventCases().front().raise(*service, 5, 0);
    Arrival arrival;
    ASSERT_TRUE(events.pop(arrival));
    EXPECT_EQ(arrival.hex, pcs::Harness::eventCases().front().argumentsHex(5));
}

TEST(ServiceClient, VerifyClientNamesTheService) {
    Stage<pcs::Harness> stage;
    EXPECT_TRUE(stage.client->verifyClient());
    // A telephone client pointed at the provider-connection-setting service id: refused where a
    // live client of the other type is registered under the URI, and verified false elsewhere.
    std::string uri = loopbackUri(stage.port, pcs::kServiceId);
    try {
        tel::Client::createClient(stage.client_broker.broker, uri);
        ADD_FAILURE() << "created over a live client of another type";
    } catch (const quorlane::exceptions::RpcException& e) {
        EXPECT_EQ(e.errorCode, 1024);
    }
    BrokerHolder other;
    auto wrong = tel::Client::createClient(other.broker, uri);
    wrong->getTransport()->waitForConnection();
    EXPECT_FALSE(wrong->verifyClient());
}

// The independent peer: byte layouts written down from the protocol, in Python.
TEST(ServicePeer, PythonPeerBytes) {
    BrokerHolder server;
    uint16_t high = addLoopbackServer(*server.broker, 6);
    uint16_t low = addLoopbackServer(*server.broker, 3);
    Queue<Arrival> pcsCalls;
    Queue<Arrival> telCalls;
    auto settings = std::make_shared<pcs::TestService>(server.broker, pcsCalls);
    auto telephone = std::make_shared<tel::TestService>(server.broker, telCalls);
    settings->registerService(pcs::kServiceId);
    telephone->registerService(tel::kServiceId);
    // Every call is answered at once with success.
    pcsCalls.setOnPush([&](Arrival& a) {
        for (const auto& method : pcs::Harness::methodCases()) {
            if (a.name == method.name) {
                method.answer(*settings, a.response, Answer::Success, 1);
            }
        }
    });
    std::string command =
        std::string(TELSG_PYTHON) + " " + TELSG_PEER + " " + std::to_string(high) + " " + std::to_string(low);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Arrival arrival;
    ASSERT_TRUE(pcsCalls.pop(arrival));
    EXPECT_EQ(arrival.name, "setAutoDNSStatus");
    EXPECT_EQ(arrival.hex, "08 00 01 00 00 00 07 02 00 02 01 06 00 31 00 03 00");
    EXPECT_EQ(pcsCalls.size(), 0u);
    EXPECT_EQ(telCalls.size(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace telsg
