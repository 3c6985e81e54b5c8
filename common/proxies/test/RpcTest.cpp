// A test interface served by a separate process (armi_test_server) and called over
// real Unix sockets below the test's private TARN_ROOT.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxies/test/TestServerProcess.h"
#include "proxies/test/TestStub.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/CallQueueFull.h"
#include "tarn/armi/MessageReader.h"
#include "tarn/armi/Serialization.h"
#include "testing/TestRoot.h"

using armitest::TestProxy;
using tarn::armi::ErrorCode;
using Strings = std::vector<std::string>;

namespace {

// A client that writes frames of its own making and records what comes back.
class RawClient : public tarn::armi::Transport::Listener {
public:
    // Only registers as listener; the test opens the transport itself.
    RawClient(asio::io_service& io) : transport(io, ArmiTestInterface::socketPath) {
        transport.m_listener = this;
    }
    // The transport is a member and is destroyed after this body, so it must not keep a pointer to
    // a listener that is already being torn down.
    ~RawClient() override { transport.m_listener = nullptr; }

    void onConnectionError(tarn::armi::Transport&, const std::error_code&) override {}
    void onDisconnected(tarn::armi::Transport&) override { disconnected = true; }
    // The reader gathers the bytes into whole messages and passes each body to the lambda below,
    // which stores it.
    uint32_t onIncomingData(tarn::armi::Transport& t, uint32_t available) override {
        return reader.handleIncomingData(t, available);
    }
    // Adds no header: the caller's bytes must contain the frame length, right or wrong.
    void sendRaw(const std::string& bytes) {
        transport.write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    }
    template <class... A>
    void call(const std::string& name, const A&... args) {
        // The name must be the full one, such as "ArmiTestInterface::hold". Unlike a proxy, this
        // keeps no record of pending calls, so it can repeat a method before the first answer.
        std::string message =
            tarn::armi::detail::serializeMethodCall<cereal::BinaryOutputArchive>(name, args...);
        tarn::armi::MessageReader::writeMessageWithHeader(transport, message);
    }

    tarn::armi::AsioLocalSocketClientTransport transport;
    bool disconnected = false;
    Strings bodies;
    tarn::armi::MessageReader reader{
        [this](tarn::armi::Transport&, const std::string& b) { bodies.push_back(b); }};
};

class TickListener : public TestProxy<1>::ServiceListener {
public:
    // The cast gives null for another kind of event, and the ASSERT then returns before the
    // pointer is used.
    void onServiceEvent(const armitest::TestEvent& event) override {
        auto tick = dynamic_cast<const armitest::TickEvent*>(&event);
        ASSERT_NE(tick, nullptr);
        values.push_back(tick->value);
    }
    std::vector<int32_t> values;
};

// Least significant byte first on any host: 115 becomes 73 00 00 00. The braces build the string
// from four characters, so zero bytes are kept.
std::string le32(uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                       static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
}

// Each test gets a fresh server process and its own io. Client handlers run only inside
// runUntil(), so between two calls of it no answer can arrive and the pending state stays as it
// is.
class RpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::prepare(ArmiTestInterface::socketPath);
        // A fatal failure inside start() only leaves start(); the macro makes SetUp() stop as
        // well.
        ASSERT_NO_FATAL_FAILURE(server.start());
    }

    // Runs at most one handler per turn and tests the predicate before each, for about five
    // seconds at most. A predicate that already holds returns true without running io.
    bool runUntil(const std::function<bool()>& pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // An io_service that has run out of work stays stopped, and run_one_for() would then
            // return at once until it is restarted.
            io.restart();
            io.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // A completion that records "value/error" into the log.
    template <class R>
    tarn::armi::Completion<R> record(Strings& log) {
        // The log is held by reference and must outlive the call, including one that is failed
        // when its proxy is destroyed.
        return [&log](const R& value, const ErrorCode& ec) {
            log.push_back(text(value) + "/" + std::to_string(ec.value()));
        };
    }
    // A completion that records "label/error".
    static tarn::armi::Completion<int32_t> labelled(Strings& log, const std::string& label) {
        // A failed call gets the default value, so its number can't tell which call it was; the
        // label can.
        return [&log, label](int32_t, const ErrorCode& ec) {
            log.push_back(label + "/" + std::to_string(ec.value()));
        };
    }
    static std::string text(const std::string& s) { return s; }
    static std::string text(int32_t v) { return std::to_string(v); }

    asio::io_service io;
    armitest::TestServerProcess server;
};

TEST_F(RpcTest, RepliesErrorsAndOneWayCallsReachTheOtherProcess) {
    struct stat st {};
    ASSERT_EQ(stat(util::sysPath(ArmiTestInterface::socketPath).c_str(), &st), 0);
    // The mask leaves the permission bits: only the owner may read or write the socket, and Linux
    // asks for write permission to connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TestProxy<1> proxy(io, "ArmiTest");
    ASSERT_TRUE(proxy.open());
    Strings log;
    proxy.echo("hello", record<std::string>(log));
    proxy.fail(42, record<int32_t>(log));
    // One-way calls leave nothing pending, so a limit of 1 never refuses them.
    proxy.note("a");
    proxy.note("b");
    proxy.note("c");
    Strings notes;
    // Asked on the same connection after the three one-way calls, so the answer shows that they
    // ran, and in which order.
    proxy.notes([&](const Strings& n, const ErrorCode& ec) {
        EXPECT_FALSE(ec);
        notes = n;
    });
    ASSERT_TRUE(runUntil([&] { return log.size() == 2 && !notes.empty(); }));
    // A non-zero error carries no result: the completion gets the default value.
    EXPECT_EQ(log, (Strings{"hello/0", "0/42"}));
    EXPECT_EQ(notes, (Strings{"a", "b", "c"}));
}

TEST_F(RpcTest, CallQueueSendsOneCallPerMethodAndRefusesBeyondItsLimit) {
    TestProxy<8> proxy(io, "ArmiTest");
    ASSERT_TRUE(proxy.open());
    Strings log;
    // The limit of 8 includes the call on the wire: e0 is sent, e1 to e7 wait behind it, and the
    // ninth is refused.
    for (int i = 0; i < 8; ++i) {
        proxy.echo("e" + std::to_string(i), record<std::string>(log));
    }
    EXPECT_TRUE(proxy.isCallClosurePending("echo"));
    EXPECT_FALSE(proxy.isCallClosurePending("fail"));
    try {
        proxy.echo("ninth", record<std::string>(log));
        FAIL() << "the ninth call was accepted";
    } catch (const tarn::armi::CallQueueFull& e) {
        EXPECT_STREQ(e.what(), "armi::Proxy: method call queueing limit exceeded");
    }
    // Another method does not wait for echo.
    proxy.fail(5, record<int32_t>(log));
    ASSERT_TRUE(runUntil([&] { return log.size() == 9; }));
    Strings echoes;
    // Only the order among the echoes is fixed. The answer to fail, "0/5", may fall anywhere
    // between them and is left out.
    for (auto& l : log) {
        if (l[0] == 'e') {
            echoes.push_back(l);
        }
    }
    EXPECT_EQ(echoes, (Strings{"e0/0", "e1/0", "e2/0", "e3/0", "e4/0", "e5/0", "e6/0", "e7/0"}));
    EXPECT_FALSE(proxy.isCallClosurePending("echo"));

    TestProxy<1> single(io, "ArmiTest");
    ASSERT_TRUE(single.open());
    // With a limit of 1 the call on the wire takes the only place, so nothing can wait behind it.
    single.echo("one", record<std::string>(log));
    EXPECT_THROW(single.echo("two", record<std::string>(log)), tarn::armi::CallQueueFull);
    ASSERT_TRUE(runUntil([&] { return log.size() == 10; }));
    EXPECT_EQ(log.back(), "one/0");
}

// A peer's burst is refused as busy; a call on a closed link stays an error that ends the program.
TEST_F(RpcTest, RefuseWhenBusyCatchesOnlyAFullCallQueue) {
    TestProxy<1> proxy(io, "ArmiTest");
    ASSERT_TRUE(proxy.open());
    Strings log;
    int refused = 0;
    const auto busy = [&] { ++refused; };
    // True means the call was accepted. The second call finds the first still pending, since io
    // has not run in between; it runs busy and returns false.
    EXPECT_TRUE(tarn::armi::refuseWhenBusy([&] { proxy.echo("one", record<std::string>(log)); }, busy));
    EXPECT_FALSE(tarn::armi::refuseWhenBusy([&] { proxy.echo("two", record<std::string>(log)); }, busy));
    EXPECT_EQ(refused, 1);
    ASSERT_TRUE(runUntil([&] { return log.size() == 1; }));
    // Handling the answer has freed the place, so the same method is accepted again.
    EXPECT_TRUE(tarn::armi::refuseWhenBusy([&] { proxy.echo("three", record<std::string>(log)); }, busy));
    ASSERT_TRUE(runUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log, (Strings{"one/0", "three/0"}));

    proxy.close();
    // CallQueueFull is caught first, so that a full queue can't pass for the runtime_error
    // expected here.
    try {
        tarn::armi::refuseWhenBusy([&] { proxy.echo("closed", record<std::string>(log)); }, busy);
        FAIL() << "a call on a closed link was taken for a busy peer";
    } catch (const tarn::armi::CallQueueFull&) {
        FAIL() << "a call on a closed link was taken for a busy peer";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "armi::Proxy: transport to service not opened");
    }
    EXPECT_EQ(refused, 1);
}

TEST_F(RpcTest, MethodInProgressIsRefusedWith115PerClientOrForAllClients) {
    TestProxy<1> a(io, "ArmiTest");
    TestProxy<1> b(io, "ArmiTest");
    TestProxy<1> c(io, "ArmiTest");
    ASSERT_TRUE(a.open() && b.open() && c.open());
    Strings log;
    // Per client: both reach the implementation.
    a.hold(1, record<int32_t>(log));
    b.hold(2, record<int32_t>(log));
    // For all clients: b is refused at once while a's call is in progress.
    a.holdShared(3, record<int32_t>(log));
    ASSERT_TRUE(runUntil([&] { return a.isCallClosurePending("holdShared"); }));
    // a and b are separate connections: give the server time to take a's call first.
    auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // The predicate only watches the clock, so io goes on serving handlers for 300 ms, which a
    // sleep would not do.
    runUntil([&] { return std::chrono::steady_clock::now() > settled; });
    Strings refused;
    b.holdShared(4, record<int32_t>(refused));
    ASSERT_TRUE(runUntil([&] { return refused.size() == 1; }));
    // The refusal carries the default value 0 and error 115. The accepted calls are still held, so
    // log is empty.
    EXPECT_EQ(refused, (Strings{"0/115"}));
    EXPECT_TRUE(log.empty());

    // One client calling again before the answer (a proxy never does; a raw client can).
    RawClient raw(io);
    ASSERT_TRUE(raw.transport.open());
    raw.call("ArmiTestInterface::hold", int32_t{5});
    raw.call("ArmiTestInterface::hold", int32_t{6});
    ASSERT_TRUE(runUntil([&] { return raw.bodies.size() == 1; }));
    std::string name = "ArmiTestInterface::hold";
    // The answer is to the second call, while the first stays held. An error reply ends after the
    // error: 8 + 23 + 4 = 35 bytes. The success reply checked below adds the four-byte result.
    EXPECT_EQ(raw.bodies[0],
              std::string(1, static_cast<char>(name.size())) + std::string(7, '\0') + name + le32(115));

    Strings released;
    c.release(record<int32_t>(released));
    // release answers the calls still held, four here: 1 and 2 from a and b, the shared 3, and 5
    // from the raw client. The refused 4 and 6 are not among them.
    ASSERT_TRUE(runUntil([&] { return log.size() == 3 && released.size() == 1 && raw.bodies.size() == 2; }));
    EXPECT_EQ(released, (Strings{"4/0"}));
    // The answers come over separate connections, so their order is not fixed.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (Strings{"1/0", "2/0", "3/0"}));
    EXPECT_EQ(raw.bodies[1], std::string(1, static_cast<char>(name.size())) + std::string(7, '\0') + name +
                                 le32(0) + le32(5));
}

TEST_F(RpcTest, BroadcastReachesEveryClientOnce) {
    std::vector<std::unique_ptr<TestProxy<1>>> proxies;
    // Given its full size at once, so the element addresses handed to the proxies do not change.
    std::vector<TickListener> listeners(3);
    for (int i = 0; i < 3; ++i) {
        proxies.push_back(std::make_unique<TestProxy<1>>(io, "ArmiTest"));
        proxies[i]->addServiceListener(&listeners[i]);
        ASSERT_TRUE(proxies[i]->open());
    }
    // Make sure the server has accepted all three before it broadcasts.
    Strings log;
    for (auto& p : proxies) {
        p->echo("x", record<std::string>(log));
    }
    ASSERT_TRUE(runUntil([&] { return log.size() == 3; }));
    bool done = false;
    // emit(2) broadcasts the ticks 1 and 2, and its completion has an error but no value.
    proxies[1]->emit(2, [&](const ErrorCode& ec) {
        EXPECT_FALSE(ec);
        done = true;
    });
    ASSERT_TRUE(
        runUntil([&] { return done && listeners[0].values.size() == 2 && listeners[2].values.size() == 2; }));
    for (auto& l : listeners) {
        // Comparing the whole list catches a tick that is lost, doubled or out of order.
        EXPECT_EQ(l.values, (std::vector<int32_t>{1, 2}));
    }
}

TEST_F(RpcTest, LostConnectionCompletesCallsOnTheWireThenQueuedOnesWith103AndNeverReplaysThem) {
    TestProxy<8> proxy(io, "ArmiTest");
    ASSERT_TRUE(proxy.open());
    Strings log;
    proxy.hold(1, labelled(log, "hold1"));
    proxy.hold(2, labelled(log, "hold2"));  // waits behind hold 1
    proxy.holdShared(3, labelled(log, "shared3"));
    Strings notes;
    proxy.notes([&](const Strings&, const ErrorCode&) { notes.push_back("done"); });
    ASSERT_TRUE(runUntil([&] { return !notes.empty(); }));  // the server has read the calls before

    server.kill();
    ASSERT_TRUE(runUntil([&] { return log.size() == 3; }));
    // Calls already sent fail first, then the queued ones: hold2 was made before shared3 but never
    // left the queue, so it comes last.
    EXPECT_EQ(log, (Strings{"hold1/103", "shared3/103", "hold2/103"}));
    try {
        // A lost connection does not queue new calls for later; they throw until open() succeeds
        // again.
        proxy.echo("late", record<std::string>(log));
        FAIL() << "a call on a lost connection was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "armi::Proxy: transport to service not opened");
    }

    ASSERT_NO_FATAL_FAILURE(server.start());
    // The same proxy can be opened again. The new process starts with no held calls, so a count
    // above 0 from release would mean that the client had sent old ones again.
    ASSERT_TRUE(proxy.open());
    Strings released;
    proxy.release(record<int32_t>(released));
    ASSERT_TRUE(runUntil([&] { return released.size() == 1; }));
    EXPECT_EQ(released, (Strings{"0/0"}));  // nothing was replayed
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(RpcTest, ClientSendingWhatCannotBeServedLosesOnlyItsOwnConnection) {
    const std::string hold = "ArmiTestInterface::holdShared";
    struct Case {
        const char* what;
        std::string frame;
    };
    const std::string unknown = "ArmiTestInterface::nothing";
    const std::string echo = "ArmiTestInterface::echo";
    // Names and strings start with a 64-bit length, written here as two le32 values. The truncated
    // echo has a correct frame length, 8 + 23 + 9 = 40, but its argument claims 50 bytes and
    // brings one. The unreadable name has 3 bytes where the name length alone needs 8.
    std::vector<Case> cases = {
        {"zero length", le32(0)},
        {"oversized length", le32(tarn::armi::MessageReader::kMaxMessageLength + 1)},
        {"unknown method", le32(8 + unknown.size()) + le32(unknown.size()) + le32(0) + unknown},
        {"truncated argument",
         le32(8 + echo.size() + 9) + le32(echo.size()) + le32(0) + echo + le32(50) + le32(0) + "x"},
        {"unreadable name", le32(3) + "abc"},
    };
    // Opened once and used in all five cases, so it also shows that no bad frame harms a
    // connection made earlier.
    TestProxy<1> healthy(io, "ArmiTest");
    ASSERT_TRUE(healthy.open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient raw(io);
        ASSERT_TRUE(raw.transport.open());
        raw.call(hold, int32_t{9});  // takes the method for all clients
        raw.sendRaw(c.frame);
        // The server must have closed the link before the next step, or holdShared would still
        // count as in progress.
        ASSERT_TRUE(runUntil([&] { return raw.disconnected; }));

        // The others are served, and the closed client's call no longer blocks them.
        Strings log;
        healthy.holdShared(1, record<int32_t>(log));
        healthy.echo("still here", record<std::string>(log));
        ASSERT_TRUE(runUntil([&] { return log.size() == 1; }));
        // Had holdShared been refused, its error would be in the log too; a single entry means
        // that the call was accepted and is held.
        EXPECT_EQ(log, (Strings{"still here/0"}));
        TestProxy<1> other(io, "ArmiTest");
        ASSERT_TRUE(other.open());
        Strings released;
        other.release(record<int32_t>(released));
        ASSERT_TRUE(runUntil([&] { return log.size() == 2 && released.size() == 1; }));
        EXPECT_EQ(log[1], "1/0");
        EXPECT_EQ(released, (Strings{"2/0"}));  // the dropped client's call and ours
    }
}

TEST_F(RpcTest, UseFromAnotherThreadThrowsLogicError) {
    TestProxy<1> proxy(io, "ArmiTest");
    ASSERT_TRUE(proxy.open());
    Strings log;
    std::vector<std::string> errors;
    std::thread other([&] {
        // Each call has its own try block, because one throw would otherwise skip the calls after
        // it.
        try {
            proxy.echo("x", record<std::string>(log));
        } catch (const std::logic_error& e) {
            errors.push_back(e.what());
        }
        try {
            proxy.close();
        } catch (const std::logic_error& e) {
            errors.push_back(e.what());
        }
        try {
            proxy.isCallClosurePending("echo");
        } catch (const std::logic_error& e) {
            errors.push_back(e.what());
        }
    });
    // The errors are read only after the join, so the vector needs no lock.
    other.join();
    EXPECT_EQ(errors, (Strings{"armi::Proxy::sendMethodCall() called in wrong thread",
                               "armi::Proxy::close() called in wrong thread",
                               "armi::Proxy::isCallClosurePending() called in wrong thread"}));
    // Nothing was sent or stored by the refused call.
    proxy.echo("y", record<std::string>(log));
    ASSERT_TRUE(runUntil([&] { return log.size() == 1; }));
    EXPECT_EQ(log, (Strings{"y/0"}));
}

TEST_F(RpcTest, StubOfAMissingServiceOpensNothingAndDestroyingItFailsItsCalls) {
    server.kill();
    Strings log;
    {
        TestProxy<1> proxy(io, "ArmiTest", "/tmp/ArmiTestService_None");
        EXPECT_FALSE(proxy.open());
        // Throws at once and does not run the completion, so the log stays empty for the check at
        // the end.
        EXPECT_THROW(proxy.echo("x", record<std::string>(log)), std::runtime_error);
    }
    ASSERT_NO_FATAL_FAILURE(server.start());
    {
        // The inner scope destroys the proxy while hold is pending. Its completion runs with error
        // 103 during destruction, without io running, so log has to live outside the scope.
        TestProxy<1> proxy(io, "ArmiTest");
        ASSERT_TRUE(proxy.open());
        proxy.hold(1, record<int32_t>(log));
    }
    EXPECT_EQ(log, (Strings{"0/103"}));
}

}  // namespace
