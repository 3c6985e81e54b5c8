// The connector against a SIM access service on a real socket in the same process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "debug/OSW_debugTest.h"
#include "hu/src/ServiceProxyConnector.h"
#include "proxies/PhoneAdapterProxy.h"
#include "proxies/SapServerProxy.h"
#include "proxies/test/BtFakeServices.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "util/tarn_time.h"

using tarn::armi::ErrorCode;

// The instantiations marlend uses compile.
template class ServiceProxyConnector<PhoneAdapterProxy>;
template class ServiceProxyConnector<SapServerProxy>;

namespace {

// Records callbacks in the order they arrive, one vector entry per callback, so a test can check
// both how often a callback came and which connector id it carried.
class Owner : public ServiceProxyConnectorListener {
public:
    // The id is stored before onError runs, so a hook that looks at errors.size() already counts
    // the attempt that has just failed.
    void onServiceConnectionError(int id, const std::error_code& ec) override {
        errors.push_back(id);
        EXPECT_TRUE(ec);
        if (onError) {
            onError();
        }
    }
    void onServiceDisconnected(int id) override { losses.push_back(id); }
    void onServiceEvent(int id, const util::Event& event) override {
        eventIds.push_back(id);
        classIds.push_back(event.getClassId());
    }

    std::vector<int> errors;
    std::vector<int> losses;
    std::vector<int> eventIds;
    std::vector<unsigned> classIds;
    std::function<void()> onError;
};

// Broadcasts a connection event before it answers, so one call exercises both ways back through
// the connector: the event to the listener and the reply to the caller.
class Sap : public bttest::FakeSapServer {
public:
    using FakeSapServer::FakeSapServer;
    void disableSniffMode(bool disable, Completion<util::Status> done) override {
        bt::ConnectionEvent event(bt::ConnectionEvents::Connected);
        event.getParcels().add<bt::BtAddress>("btaddr");
        broadcastEvent(event);
        done(disable ? util::Status::success : util::Status::noConnection, ErrorCode());
    }
};

// A running SIM access service on the connector's socket.
struct Server {
    explicit Server(asio::io_service& io) : acceptor(io, SapServerInterface::socketPath), service(acceptor) {
        EXPECT_TRUE(service.start());
    }
    // Declared before service because service is constructed with a reference to it; members are
    // destroyed in reverse, so the service goes before its acceptor.
    tarn::armi::AsioLocalSocketAcceptor acceptor;
    Sap service;
};

class ServiceProxyConnectorTest : public ::testing::Test {
protected:
    // With this scale a one-second wait in the connector takes about 50 ms (1 s x 0.05), which
    // keeps the retry tests short and still measurable.
    void SetUp() override { tarn_time_set_scale(0.05); }
    void TearDown() override { tarn_time_set_scale(0); }

    // Drives the loop on the test's own thread in slices of up to 5 ms until the condition holds.
    // The 5 s limit is read from steady_clock, so the time scale does not shorten it.
    template <class Pred>
    void runUntil(Pred done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // When a run ends for lack of work the io_service stays stopped, and without restart()
            // the following run_for() would return at once without running a handler.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(done());
    }

    // Sends one call through the connector's stub and waits for its answer.
    util::Status call(ServiceProxyConnector<SapServerProxy>& connector) {
        bool answered = false;
        // Starts as failed, so an answer that does not come in time cannot pass for success: the
        // assertion in runUntil() ends that function alone, and this one still returns status.
        util::Status status = util::Status::failed;
        connector.proxy()->disableSniffMode(true, [&](const util::Status& s, const ErrorCode& ec) {
            EXPECT_FALSE(ec);
            status = s;
            answered = true;
        });
        runUntil([&] { return answered; });
        return status;
    }

    // Counts log texts that contain part, not occurrences of it: a text holding it twice still
    // adds one.
    static int count(const oswtest::LogCapture& log, const std::string& part) {
        int n = 0;
        for (const std::string& text : log.texts()) {
            n += text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    asio::io_service io;
    Owner owner;
    const std::string waiting = "open() could not connect to service[ConMng->SapService], waiting";
    const std::string failed = "failed to connect to service[ConMng->SapService]";
};

TEST_F(ServiceProxyConnectorTest, ServiceUpAtOnceConnectsAtTheFirstAttempt) {
    Server server(io);
    oswtest::LogCapture log;
    ServiceProxyConnector<SapServerProxy> connector(&owner, 2, "ConMng->SapService", io,
                                                    SapServerInterface::socketPath);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(connector.open());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // Opening a connector that is already connected succeeds as well, and leaves neither a log
    // text nor an error at the owner.
    EXPECT_TRUE(connector.open());
    EXPECT_TRUE(log.texts().empty());
    EXPECT_TRUE(owner.errors.empty());

    EXPECT_EQ(call(connector), util::Status::success);
    // The event is awaited on its own, since call() returns on the reply and says nothing about
    // whether the event has been delivered yet.
    runUntil([&] { return !owner.eventIds.empty(); });
    EXPECT_EQ(owner.eventIds, std::vector<int>{2});
    EXPECT_EQ(owner.classIds, std::vector<unsigned>{3});
}

TEST_F(ServiceProxyConnectorTest, ServiceNeverUpCostsThreeAttemptsAndTwoWaits) {
    oswtest::LogCapture log;
    ServiceProxyConnector<SapServerProxy> connector(&owner, 2, "ConMng->SapService", io,
                                                    SapServerInterface::socketPath);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connector.open());
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));  // two scaled seconds
    // Two unscaled seconds would overshoot this bound, so it also shows that the waits follow the
    // time scale.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
    EXPECT_EQ(owner.errors, (std::vector<int>{2, 2, 2}));
    // A wait follows the first and the second failure. The third failure logs the final message
    // instead, hence three errors, two waits and one failure text.
    EXPECT_EQ(count(log, waiting), 2);
    EXPECT_EQ(count(log, failed), 1);
    EXPECT_TRUE(log.contains("ERROR: ServiceProxyConnector.cpp:"));
}

TEST_F(ServiceProxyConnectorTest, ServiceUpBetweenAttemptsConnectsAtTheThird) {
    std::unique_ptr<Server> server;
    // Runs inside open(). At the second error the server comes up, so the wait that follows ends
    // with an attempt that finds the socket: two errors, two waits, no final failure.
    owner.onError = [&] {
        if (owner.errors.size() == 2) {
            server = std::make_unique<Server>(io);
        }
    };
    oswtest::LogCapture log;
    ServiceProxyConnector<SapServerProxy> connector(&owner, 2, "ConMng->SapService", io,
                                                    SapServerInterface::socketPath);
    EXPECT_TRUE(connector.open());
    EXPECT_EQ(owner.errors.size(), 2u);
    EXPECT_EQ(count(log, waiting), 2);
    EXPECT_EQ(count(log, failed), 0);
    EXPECT_EQ(call(connector), util::Status::success);
}

TEST_F(ServiceProxyConnectorTest, ReconnectsAfterALossOnlyWhenOpenedAgain) {
    auto server = std::make_unique<Server>(io);
    ServiceProxyConnector<SapServerProxy> connector(&owner, 1, "ConMng->SapService", io,
                                                    SapServerInterface::socketPath);
    ASSERT_TRUE(connector.open());
    server.reset();
    runUntil([&] { return !owner.losses.empty(); });
    EXPECT_EQ(owner.losses, std::vector<int>{1});
    // A call on a lost connection throws and does not reconnect by itself; the connector stays
    // down until open() is called again, even with a new server listening.
    EXPECT_THROW(connector.proxy()->disableSniffMode(true, [](const util::Status&, const ErrorCode&) {}),
                 std::runtime_error);

    server = std::make_unique<Server>(io);
    oswtest::LogCapture log;
    EXPECT_TRUE(connector.open());
    EXPECT_EQ(call(connector), util::Status::success);
    connector.close();
    EXPECT_TRUE(log.contains("close() disconnect with service[ConMng->SapService]"));
    // Closing on our own side is reported to the owner as a loss too, through the loop, so the
    // count goes from one to two.
    runUntil([&] { return owner.losses.size() == 2; });
}

TEST_F(ServiceProxyConnectorTest, WithoutOwnerOrConnectionNothingHappens) {
    oswtest::LogCapture log;
    {
        Server server(io);
        ServiceProxyConnector<SapServerProxy> connector(nullptr, 0, "ConMng->SapService", io,
                                                        SapServerInterface::socketPath);
        ASSERT_TRUE(connector.open());
        // This call makes the service broadcast its event too, so the connector also has to cope
        // with an event while it has no listener.
        EXPECT_EQ(call(connector), util::Status::success);
        // Leaves the log empty before the scope ends, so the close text checked below comes from
        // the connector's destructor. The connector is destroyed before the server, thus while
        // still connected.
        log.clear();
    }
    EXPECT_TRUE(log.contains("close() disconnect with service[ConMng->SapService]"));
    log.clear();
    {
        ServiceProxyConnector<SapServerProxy> connector(&owner, 0, "ConMng->SapService", io,
                                                        SapServerInterface::socketPath);
    }
    // A connector that was not opened has nothing to disconnect, so its destruction logs nothing.
    EXPECT_TRUE(log.texts().empty());
}

}  // namespace
