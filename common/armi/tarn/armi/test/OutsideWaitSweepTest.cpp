// The framework's sweep over its calls that can wait on a peer (the RPC framework's rows of
// testing/OutsideWaits.h): each peer stalls in turn, a client, a service and a service's accept
// queue, and the loop (this test's thread) still answers within a second.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/Proxy.h"
#include "tarn/armi/Service.h"
#include "tarn/armi/test/SocketFixture.h"
#include "testing/FullAcceptQueue.h"
#include "testing/OutsideWaitProbe.h"
#include "testing/OutsideWaitSweep.h"
#include "util/SysPath.h"
#include "util/event/SystemEvent.h"

namespace {

using tarn::armi::AsioLocalSocketAcceptor;
using tarn::armi::AsioLocalSocketClientTransport;
using tarn::armi::Completion;
using tarn::armi::ErrorCode;
using testkit::kLoopAnswers;
using testkit::timed;
using Socket = asio::local::stream_protocol::socket;
using Endpoint = asio::local::stream_protocol::endpoint;

class SweepInterface {
public:
    static constexpr const char* interfaceName = "SweepInterface";
    virtual ~SweepInterface() = default;
    virtual void note(const std::string& text) = 0;
    virtual void ask(Completion<bool> done) = 0;
};

class SweepProxy : public tarn::armi::Proxy<SweepInterface, 1> {
public:
    using Proxy::Proxy;
    void note(const std::string& text) override { sendMethodCall("note", ClosureOneWay(), text); }
    void ask(Completion<bool> done) override { sendMethodCall("ask", std::move(done)); }
};

class SweepService : public tarn::armi::Service<SweepInterface> {
public:
    explicit SweepService(tarn::armi::Acceptor& a) : Service(a) {
        registerMethod(makeFullyQualifiedName("note"), &SweepInterface::note);
        registerMethod(makeFullyQualifiedName("ask"), &SweepInterface::ask);
    }
    void note(const std::string&) override {}
    void ask(Completion<bool> done) override { done(true, ErrorCode()); }
    void onConnectionError(tarn::armi::Transport&, const ErrorCode&) override {}
    void onAcceptError(const ErrorCode&) override {}
};

class EventCounter : public SweepProxy::ServiceListener {
public:
    void onServiceEvent(const util::Event&) override { ++events; }
    std::size_t events = 0;
};

// More than the bound of what one peer can hold, in messages of 1 MiB.
constexpr int kMessages = 8;
const std::string kMiB(1u << 20, 'x');

const char* const kServicePath = "/tmp/ArmiSweep_Service";

// A service on its socket and a client of it that reads.
struct Served {
    explicit Served(asio::io_service& io)
        : acceptor(io, kServicePath), service(acceptor), readerEnd(io, kServicePath) {
        service.start();
        reader.addServiceListener(&counter);
    }
    AsioLocalSocketAcceptor acceptor;
    SweepService service;
    AsioLocalSocketClientTransport readerEnd;
    SweepProxy reader{readerEnd};
    EventCounter counter;
};

class ArmiOutsideWaitSweep : public armitest::SocketTest {
protected:
    // Asks the service on the proxy and runs the loop until the answer; its error.
    ErrorCode ask(SweepProxy& proxy) {
        bool answered = false;
        ErrorCode error;
        proxy.ask([&](bool, const ErrorCode& ec) {
            answered = true;
            error = ec;
        });
        EXPECT_TRUE(runUntil([&] { return answered; }));
        return error;
    }

    // A client of the service that the test drives byte by byte.
    Socket rawClient() {
        Socket client(io);
        client.connect(Endpoint(util::sysPath(kServicePath)));
        return client;
    }

    // Whether the peer reads the end of the stream once it has read what waits for it.
    static bool readsToTheEnd(Socket& peer) {
        std::vector<char> buffer(1u << 16);
        std::error_code ec;
        for (;;) {
            peer.read_some(asio::buffer(buffer), ec);
            if (ec) {
                return ec == asio::error::eof;
            }
        }
    }

public:
    void peersStopReading() {
        clientStopsReading();
        serviceStopsReading();
    }

    // A client stops reading while the service broadcasts: its connection ends, the other client
    // receives every event, and the service answers on.
    void clientStopsReading() {
        Served served(io);
        oswtest::LogCapture log;
        Socket stalled = rawClient();
        ASSERT_TRUE(served.reader.open());
        ASSERT_FALSE(ask(served.reader));

        util::SystemEvent event(util::SystemEvents::timeActualized);
        event.getParcels().add<std::string>("data") = kMiB;
        for (int i = 1; i <= kMessages; ++i) {
            EXPECT_LT(timed([&] { served.service.broadcastEvent(event); }), kLoopAnswers);
            ASSERT_TRUE(runUntil([&] { return served.counter.events == static_cast<std::size_t>(i); }));
        }
        EXPECT_FALSE(ask(served.reader));
        stalled.non_blocking(true);
        EXPECT_TRUE(runUntil([&] { return readsToTheEnd(stalled); })) << "the stalled client is still served";
        EXPECT_TRUE(log.contains("armi::Transport: peer takes too little"));
    }

    // A client sends the start of a call and no more: the service answers the others within the
    // bound.
    void clientStopsMidFrame() {
        Served served(io);
        Socket stalled = rawClient();
        asio::write(stalled, asio::buffer(std::string("\x64\0\0\0half", 8)));
        ASSERT_TRUE(served.reader.open());
        EXPECT_LT(timed([&] { EXPECT_FALSE(ask(served.reader)); }), kLoopAnswers);
    }

    // The service stops reading while the proxy sends: the call on the wire completes with the
    // error of a lost connection.
    void serviceStopsReading() {
        asio::local::stream_protocol::acceptor listening(io,
                                                         Endpoint(util::sysPath("/tmp/ArmiSweep_Stalled")));
        AsioLocalSocketClientTransport end(io, "/tmp/ArmiSweep_Stalled");
        SweepProxy proxy(end);
        ASSERT_TRUE(proxy.open());
        Socket accepted = listening.accept();
        bool answered = false;
        ErrorCode error;
        proxy.ask([&](bool, const ErrorCode& ec) {
            answered = true;
            error = ec;
        });
        for (int i = 0; i < kMessages && end.isOpen(); ++i) {
            EXPECT_LT(timed([&] { proxy.note(kMiB); }), kLoopAnswers);
            runFor(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(runUntil([&] { return answered; }));
        EXPECT_EQ(error, tarn::armi::connectionAborted());
        EXPECT_FALSE(end.isOpen());
    }

    // The service accepts nothing and its accept queue is full: the connect fails at once, and
    // succeeds once the queue has room.
    void acceptQueueFull() {
        const testkit::FullAcceptQueue service("/tmp/ArmiSweep_Full");
        ASSERT_TRUE(service.full());
        armitest::RecordingListener listener;
        AsioLocalSocketClientTransport end(io, "/tmp/ArmiSweep_Full");
        end.m_listener = &listener;
        {
            testkit::Watchdog watchdog([&] { service.drain(); });
            EXPECT_LT(timed([&] { EXPECT_FALSE(end.open()); }), kLoopAnswers);
        }
        EXPECT_EQ(listener.events, std::vector<std::string>{"error " + std::to_string(EAGAIN)});
        service.drain();
        EXPECT_TRUE(end.open());
        end.close();
    }
};

TEST_F(ArmiOutsideWaitSweep, EveryWaitOfTheFrameworkLeavesTheLoopAnswering) {
    testkit::sweepOutsideWaits("RPC framework",
                               {
                                   {"peers stop reading", [this] { peersStopReading(); }},
                                   {"client stops mid-frame", [this] { clientStopsMidFrame(); }},
                                   {"accept queue full", [this] { acceptQueueFull(); }},
                               });
}

}  // namespace
