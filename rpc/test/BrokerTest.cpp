// Broker: service ids, sequence ids, pending-call table, shared client transports, server
// management and shutdown.
#include <gtest/gtest.h>

#include "quorlane/RpcAsyncResult.h"
#include "quorlane/server/RpcTcpServer.h"
#include "rpc/test/BrokerFixture.h"

using namespace quorlane;
using namespace testing_rpc;
using exceptions::RpcErrorCode;
using exceptions::RpcException;

namespace {

// Runs f and turns its outcome into a number: the errorCode of an RpcException, or 0 when nothing
// was thrown. A call that should be refused but succeeds therefore shows up as 0 in the
// comparison. Exceptions of other types pass through and fail the test.
int32_t codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RpcException& e) {
        return e.errorCode;
    }
    return 0;
}

}  // namespace

TEST(BrokerServiceIds, GeneratedAndFixedIds) {
    BrokerHandle h;
    auto a = std::make_shared<echo::EchoProcessor>(h.broker);
    auto b = std::make_shared<echo::EchoProcessor>(h.broker);
    // Generated ids count upwards from INT32_MIN within one broker, so the exact values below
    // depend on this test having a fresh broker.
    EXPECT_EQ(a->registerService(), INT32_MIN);
    EXPECT_EQ(b->registerService(), INT32_MIN + 1);
    EXPECT_EQ(a->registerService(5), INT32_MIN);  // already registered: the current id

    auto fixed = std::make_shared<echo::EchoProcessor>(h.broker);
    auto clash = std::make_shared<echo::EchoProcessor>(h.broker);
    EXPECT_EQ(fixed->registerService(0), 0);
    EXPECT_EQ(codeOf([&] { clash->registerService(0); }), RpcErrorCode::E_BROKER_SERVICE_ID_ALREADY_IN_USE);
    // A refused registration leaves the processor as it was before: unregistered, with -1 as its
    // id, and free to try again.
    EXPECT_FALSE(clash->isRegistered());
    EXPECT_EQ(clash->getServiceId(), -1);
    // The failed fixed id did not move the generator.
    EXPECT_EQ(clash->registerService(), INT32_MIN + 2);

    // Unregistering clears the flag but keeps the last id, so isRegistered() tells whether a
    // service is reachable and getServiceId() does not.
    a->unregisterService();
    EXPECT_FALSE(a->isRegistered());
    EXPECT_EQ(a->getServiceId(), INT32_MIN);
}

TEST(BrokerServiceIds, GeneratorSkipsTakenIds) {
    BrokerHandle h;
    std::vector<std::shared_ptr<echo::EchoProcessor>> keep;
    // The fixed ids leave one hole, at INT32_MIN + 2. The first generated id fills it, and the
    // second has to step over the taken INT32_MIN + 3 and lands on INT32_MIN + 4.
    for (int32_t id : {INT32_MIN, INT32_MIN + 1, INT32_MIN + 3}) {
        keep.push_back(std::make_shared<echo::EchoProcessor>(h.broker));
        keep.back()->registerService(id);
    }
    auto p = std::make_shared<echo::EchoProcessor>(h.broker);
    auto q = std::make_shared<echo::EchoProcessor>(h.broker);
    EXPECT_EQ(p->registerService(), INT32_MIN + 2);
    EXPECT_EQ(q->registerService(), INT32_MIN + 4);
}

TEST(BrokerSequence, CallsAndEventsShareTheCounterAndRemoveChecksIdentity) {
    BrokerHandle h;
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    auto client = echo::EchoClient::connect(h.broker, "inproc://#1");
    // The first number is still 0 here: registering a service and connecting a client draw nothing
    // from the counter.
    EXPECT_EQ(h.broker->generateSequenceId(), 0);
    processor->sendTicked(1, 0, 0);  // draws 1
    // A result made by hand, without callbacks, exercises the table of pending calls with no
    // message sent that could complete it.
    auto first = std::make_shared<RpcAsyncResult>(client, nullptr, nullptr, nullptr);
    EXPECT_EQ(h.broker->generateSequenceIdAndInsertRequest(first), 2);
    auto other = std::make_shared<RpcAsyncResult>(client, nullptr, nullptr, nullptr);
    // This result was never inserted; it merely carries the same id. If removal went by the id
    // alone, the count would drop to 0 and the entry of the first result would be lost.
    other->setSequenceId(2);
    h.broker->removeRequest(other);  // same id, another result: left alone
    EXPECT_EQ(h.broker->getPendingRequestCount(), 1u);
    h.broker->removeRequest(first);
    EXPECT_EQ(h.broker->getPendingRequestCount(), 0u);
}

TEST(BrokerTransports, SharedPerAddressCountedAndClosedByTheLast) {
    BrokerHandle server;
    auto processor = std::make_shared<echo::EchoProcessor>(server.broker);
    processor->registerService(1);
    uint16_t port = server.addTcpServer(true, 0);

    // A second broker holds the client side, so its usage counts and log lines come from the
    // clients of this test and not from the serving broker.
    BrokerHandle h;
    std::string base = "tcp://127.0.0.1:" + std::to_string(port) + "/";
    auto one = echo::EchoClient::connect(h.broker, base + "#1");
    // Asking again for the same URI hands back the existing client and does not raise the usage
    // count: three connects so far and the next line still add up to 2, one for each distinct
    // client.
    EXPECT_EQ(one, echo::EchoClient::connect(h.broker, base + "#1"));  // shared client
    // Service 0 is not registered at the server, yet connecting works: a client's service id is
    // not checked when the connection is made.
    auto two = echo::EchoClient::connect(h.broker, base + "#0");
    EXPECT_NE(one, two);
    EXPECT_EQ(one->getTransport(), two->getTransport());
    // The count is kept per address without the fragment, so #1 and #0 share one entry.
    EXPECT_EQ(h.broker->getTransportUsageCount(base), 2);
    EXPECT_EQ(one->echo("x"), "x");

    // The transport is held here because its state is read after both clients have let go of it.
    auto transport = one->getTransport();
    one->dispose();
    // The repeated dispose must not lower the count a second time. From 2 it goes to 1 and stays
    // there, otherwise the connection would close under the other client.
    one->dispose();  // logs once
    EXPECT_EQ(h.log->count("|RpcClient|dispose("), 1u);
    EXPECT_EQ(h.broker->getTransportUsageCount(base), 1);
    EXPECT_EQ(transport->getState(), transport::RpcTransportState::CONNECTED);
    two->dispose();
    EXPECT_EQ(h.broker->getTransportUsageCount(base), 0);
    EXPECT_EQ(transport->getState(), transport::RpcTransportState::DISCONNECTED);
    // A decrease for a transport no longer in the table changes nothing.
    h.broker->decreaseTransportUsageCount(transport);
}

TEST(BrokerTransports, ClientUriErrors) {
    BrokerHandle h;
    struct Case {
        const char* uri;
        int32_t code;
    };
    // The cases tell apart a bad service id (none, not a number, or 2147483648, which is one more
    // than INT32_MAX), an address lacking its port or path, and a scheme no transport exists for.
    // The file case expects the service id code although its fragment is a plain number.
    for (const Case& c :
         {Case{"tcp://127.0.0.1:1/", RpcErrorCode::E_CLIENT_URI_CONTAINS_INVALID_SERVICEID},
          Case{"tcp://127.0.0.1:1/#x1", RpcErrorCode::E_CLIENT_URI_CONTAINS_INVALID_SERVICEID},
          Case{"tcp://127.0.0.1:1/#2147483648", RpcErrorCode::E_CLIENT_URI_CONTAINS_INVALID_SERVICEID},
          Case{"tcp://127.0.0.1/#1", RpcErrorCode::E_TRANSPORT_BAD_ARGS},
          Case{"unix://#1", RpcErrorCode::E_TRANSPORT_BAD_ARGS},
          Case{"file:///x#1", RpcErrorCode::E_CLIENT_URI_CONTAINS_INVALID_SERVICEID},
          Case{"mmf://x#1", RpcErrorCode::E_BROKER_CANT_RESOLVE_TRANSPORT}}) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(codeOf([&] { echo::EchoClient::createClient(h.broker, c.uri); }), c.code);
    }
    // codeOf() drops the text, so the message needs a call of its own. The loop above already
    // checks that this URI throws, which is why there is no FAIL() here.
    try {
        echo::EchoClient::createClient(h.broker, "mmf://x#1");
    } catch (const RpcException& e) {
        EXPECT_EQ(e.message, "Can not resolve a transport for new Client to address mmf://x#1");
    }
    // The URI without a port was refused, so it must not have left an entry in the transport
    // table.
    EXPECT_EQ(h.broker->getTransportUsageCount("tcp://127.0.0.1/"), 0);
}

TEST(BrokerTransports, InprocServerMadeOnFirstUse) {
    BrokerHandle h;
    EXPECT_EQ(h.broker->getServer("inproc://*/"), nullptr);
    utility::RpcUri uri("inproc://#3");
    // Asking for a client transport is enough to create the in-process server. Service 3 is not
    // registered, which makes no difference at this point.
    auto first = h.broker->getClientTransport(uri);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(h.broker->getServer("inproc://*/"), nullptr);
    EXPECT_EQ(h.broker->getClientTransport(uri), first);
    // In-process callers carry the highest possible level, so no level a method can demand shuts
    // them out.
    EXPECT_EQ(first->getAuthorizationLevel(), INT32_MAX);
    EXPECT_EQ(first->getRemoteId(), "inproc://*");
    EXPECT_EQ(codeOf([&] { first->getAutoReconnectRetries(); }),
              RpcErrorCode::E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT);
    // A server made implicitly is not logged the way an explicit add is.
    EXPECT_FALSE(h.log->contains("addInprocServer"));
}

TEST(BrokerServers, KeysLogLinesAndRefusals) {
    BrokerHandle h;
    uint16_t port = h.addTcpServer(true, 6);
    std::string key = "tcp://127.0.0.1:" + std::to_string(port) + "/";
    // The leading 4 is the log level, which LogRecorder puts in front of the tag and the text.
    EXPECT_TRUE(h.log->contains(
        "4|RpcServiceBroker|addTcpServer(address: 127.0.0.1, port: " + std::to_string(port) + ", auth: 6)"));
    auto server = h.broker->getServer(key);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->getUri().port, port);
    // Same key with other options: the first server stays.
    h.broker->addTcpServer(utility::RpcIPAddress("127.0.0.1"), port, false, 0);
    EXPECT_EQ(h.broker->getServer(key), server);

    EXPECT_EQ(codeOf([&] { h.broker->addTcpServer(utility::RpcIPAddress("127.0.0.1"), 0, true, 6); }),
              RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS);
    // The call is logged before its arguments are refused, so the line appears for the failed
    // attempt too.
    EXPECT_TRUE(h.log->contains("addTcpServer(address: 127.0.0.1, port: 0, auth: 6)"));
    // Port 0 and host names that are not IP addresses are refused for each scheme that takes them.
    // The last URI is well formed and counts on this machine being unable to listen there.
    for (const char* uri : {"file:///x", "tcp://127.0.0.1:0/", "tcp://nohost:5/", "udp://127.0.0.1:0/",
                            "udp://nohost:5/", "ws://127.0.0.1:0/", "ws://1.2.3.4:5/"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(codeOf([&] { h.broker->addServer(uri, true, 0); }),
                  RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS);
    }
    EXPECT_EQ(codeOf([&] { h.broker->addUnixDomainSocketServer("", true, 0); }),
              RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS);
    // Removing a server that was never added must pass quietly. The next line then removes the
    // real one by URI, although it was added through addTcpServer(): both ways lead to the same
    // key.
    h.broker->removeTcpServer(utility::RpcIPAddress("127.0.0.1"), 0);
    h.broker->removeServer("tcp://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(h.broker->getServer(key), nullptr);
    EXPECT_TRUE(h.log->contains("stopServer(port: " + std::to_string(port) + ", clients: 0)"));
}

TEST(BrokerServers, BindConflictThrowsWithSystemTextAndKeepsNothingOpen) {
    BrokerHandle h;
    uint16_t port = h.addTcpServer(true, 0);
    // The conflict needs a second broker, because the first one would find its own server under
    // the same key and return without binding.
    BrokerHandle other;
    try {
        other.broker->addTcpServer(utility::RpcIPAddress("127.0.0.1"), port, true, 0);
        FAIL() << "bound twice";
    } catch (const RpcException& e) {
        EXPECT_EQ(e.errorCode, RpcErrorCode::E_BROKER_CANT_CREATE_SERVER_BAD_ARGS);
        // The searched words come from the operating system's error text, so this check depends on
        // its wording.
        EXPECT_NE(e.message.find("in use"), std::string::npos) << e.message;
    }
    EXPECT_EQ(other.broker->getServer("tcp://127.0.0.1:" + std::to_string(port) + "/"), nullptr);
    // The first server still serves.
    auto processor = std::make_shared<echo::EchoProcessor>(h.broker);
    processor->registerService(1);
    // The client belongs to the broker whose bind failed, which shows that the failure harmed
    // neither the running server nor that broker's use as a client.
    auto client = echo::EchoClient::connect(other.broker, "tcp://127.0.0.1:" + std::to_string(port) + "/#1");
    EXPECT_EQ(client->echo("still"), "still");
}

TEST(BrokerShutdown, TwiceIsHarmlessAndCancelsPendingCalls) {
    BrokerHandle server;
    // Drops each echo call without an answer, so the caller's request stays pending until shutdown
    // ends it.
    struct Holding : echo::EchoProcessor {
        using EchoProcessor::EchoProcessor;
        void echo(const RpcDeferredResponse&, const std::string&) override {}
    };
    auto processor = std::make_shared<Holding>(server.broker);
    processor->registerService(1);
    uint16_t port = server.addTcpServer(true, 0);

    auto broker = std::make_shared<RpcServiceBroker>(2, nullptr, 0);
    auto client = echo::EchoClient::connect(broker, "tcp://127.0.0.1:" + std::to_string(port) + "/#1");
    auto result = client->send_echo("never", nullptr, nullptr, 0);
    broker->shutdown();
    // Shutdown has to complete the result itself; with no reply to come, this wait would otherwise
    // not return.
    EXPECT_EQ(result->waitForCompletion(), RpcAsyncResult::kRpcError);
    EXPECT_EQ(result->getLastError().errorCode, RpcErrorCode::E_OPERATION_CANCELED);
    broker->shutdown();
    // Calls that arrive after shutdown must cope with the I/O services being gone, and so must the
    // dispose at the end.
    broker->changeWorkerThreadsPriority(0);
    EXPECT_EQ(broker->getDefaultIoService(), nullptr);
    EXPECT_EQ(broker->getPendingRequestCount(), 0u);
    client->dispose();
}
