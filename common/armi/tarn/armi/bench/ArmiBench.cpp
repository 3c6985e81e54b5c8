// Costs of the framework: a two-way call through Proxy and Service against a raw
// Unix-socket ping-pong of the same payload (the floor, measured in the same run), broadcast
// fan-out, and the call rate of 8 clients against 8 raw pairs; allocations, system calls and
// context switches per operation. Run the optimised build: build/run/common/armi/tarn/armi/armi_bench
// (--duration_ms=N sets the length of each throughput run).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/Proxy.h"
#include "tarn/armi/Service.h"
#include "util/event/EventLink.h"
#include "util/event/SystemEvent.h"

namespace {

using tarn::armi::Completion;
using tarn::armi::ErrorCode;
using Clock = std::chrono::steady_clock;

// The contract both ends share: BenchProxy turns each call into a message and BenchService carries
// it out. Results come back through the completion and not as a return value, so a caller has to
// drive its event loop until the completion runs.
class BenchInterface {
public:
    static constexpr const char* interfaceName = "BenchInterface";
    static constexpr const char* socketPath = "/tmp/BenchService_Bench";
    virtual ~BenchInterface() = default;
    virtual void echo(const std::string& data, Completion<std::string> done) = 0;
    virtual void emit(Completion<> done) = 0;
};

class BenchProxy : public tarn::armi::Proxy<BenchInterface, 1> {
public:
    using Proxy::Proxy;
    // The method name sent here has to agree with the one BenchService registers, so a rename must
    // touch both classes. The completion is moved and the payload follows it as the call's
    // argument.
    void echo(const std::string& data, Completion<std::string> done) override {
        sendMethodCall("echo", std::move(done), data);
    }
    void emit(Completion<> done) override { sendMethodCall("emit", std::move(done)); }
};

class BenchService : public tarn::armi::Service<BenchInterface> {
public:
    explicit BenchService(tarn::armi::Acceptor& a) : Service(a) {
        registerMethod(makeFullyQualifiedName("echo"), &BenchInterface::echo);
        registerMethod(makeFullyQualifiedName("emit"), &BenchInterface::emit);
    }
    void echo(const std::string& data, Completion<std::string> done) override { done(data, ErrorCode()); }
    // Broadcasts first and completes the call afterwards. The caller is itself one of the
    // listeners, so a single emit brings it both an event and a reply, and BM_BroadcastFanOut
    // waits for both.
    void emit(Completion<> done) override {
        util::SystemEvent event(util::SystemEvents::privacyMode);
        event.getParcels().add<bool>("mode") = true;
        broadcastEvent(event);
        done(ErrorCode());
    }
    void onConnectionError(tarn::armi::Transport&, const ErrorCode&) override {}
    void onAcceptError(const ErrorCode&) override {}
};

// The service on its own thread and event loop, as in another daemon.
class ServerThread {
public:
    // Returns only once the service has been started on the new thread, so clients created
    // afterwards have something to connect to. The local flag may be captured by reference because
    // the constructor does not leave before the thread has set it, and the thread does not touch
    // it again.
    ServerThread() {
        std::atomic<bool> ready{false};
        m_thread = std::thread([this, &ready] {
            tarn::armi::AsioLocalSocketAcceptor acceptor(m_io, BenchInterface::socketPath);
            BenchService service(acceptor);
            service.start();
            // Keeps run() from returning while no handler is pending, for example between two
            // clients.
            auto work = std::make_unique<asio::io_service::work>(m_io);
            ready = true;
            m_io.run();
        });
        while (!ready) {
            std::this_thread::yield();
        }
    }
    // stop() makes run() return, even if run() had not been entered yet. The thread then destroys
    // service and acceptor, which live on its stack, and the join makes sure this happens while
    // m_io still exists.
    ~ServerThread() {
        m_io.stop();
        m_thread.join();
    }

private:
    asio::io_service m_io;
    std::thread m_thread;
};

// Runs handlers on the calling thread until one of them sets done, which is why a plain bool is
// enough. The flag must be set by a handler of this same io.
void runUntil(asio::io_service& io, const bool& done) {
    while (!done) {
        // A context that ran out of work counts as stopped, and run_one() would then return at
        // once without running anything; restart() clears that state.
        io.restart();
        io.run_one();
    }
}

void BM_ProxyServiceCall(benchmark::State& state) {
    benchsupport::Meter meter;
    ServerThread server;
    asio::io_service io;
    tarn::armi::AsioLocalSocketClientTransport transport(io, BenchInterface::socketPath);
    BenchProxy proxy(transport);
    if (!proxy.open()) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    bool done = false;
    // Passed by value on each call, so one object serves all iterations. It refers to the local
    // done, which has to be reset before a call and not after it.
    Completion<std::string> completion = [&done](const std::string&, const ErrorCode&) { done = true; };
    // One call first, so that buffers that live on are in place before counting.
    proxy.echo(payload, completion);
    runUntil(io, done);
    meter.start();
    for (auto _ : state) {
        done = false;
        auto start = Clock::now();
        proxy.echo(payload, completion);
        runUntil(io, done);
        meter.sample(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    meter.stop();
    meter.report(state, "armi", state.range(0));
    benchsupport::reportRatios(state, "armi", "raw", state.range(0));
}

// Reads exactly n bytes, since a stream socket may deliver a frame in pieces: 20 bytes may arrive
// as 12 and then 8. End of stream or an error gives false, possibly with part of the buffer
// filled.
bool readAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One end of a raw pair: echoes frames of the given size until the peer shuts down.
class RawPair {
public:
    // If no socket pair can be made, both descriptors become -1 and no thread starts; ok() reports
    // this and the destructor then has nothing to undo.
    explicit RawPair(std::size_t size) : m_size(size), m_buf(size, 'x') {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) != 0) {
            m_fds[0] = m_fds[1] = -1;
            return;
        }
        m_echo = std::thread([this] {
            std::vector<char> buf(m_size);
            while (readAll(m_fds[1], buf.data(), m_size) && writeAll(m_fds[1], buf.data(), m_size)) {
            }
        });
    }
    // The order matters: the shutdown wakes the echo thread from its blocking read, the join waits
    // until it has left its loop, and only then are the descriptors closed, so none is closed
    // while still in use.
    ~RawPair() {
        if (m_fds[0] >= 0) {
            ::shutdown(m_fds[0], SHUT_RDWR);
            m_echo.join();
            ::close(m_fds[0]);
            ::close(m_fds[1]);
        }
    }
    bool ok() const { return m_fds[0] >= 0; }
    bool roundTrip() {
        return writeAll(m_fds[0], m_buf.data(), m_size) && readAll(m_fds[0], m_buf.data(), m_size);
    }

private:
    std::size_t m_size;
    std::vector<char> m_buf;
    int m_fds[2];
    std::thread m_echo;
};

// The physical floor: one frame each way over a plain Unix socket pair of two threads.
void BM_RawSocketPingPong(benchmark::State& state) {
    benchsupport::Meter meter;
    // The frame is the payload plus 4 bytes, so an argument of 16 sends 20 bytes each way.
    RawPair pair(static_cast<std::size_t>(state.range(0)) + 4);
    if (!pair.ok()) {
        state.SkipWithError("socketpair");
        return;
    }
    meter.start();
    for (auto _ : state) {
        auto start = Clock::now();
        if (!pair.roundTrip()) {
            state.SkipWithError("io");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            break;
        }
        meter.sample(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    meter.stop();
    meter.report(state, "raw", state.range(0));
}

class CountingListener : public BenchProxy::ServiceListener {
public:
    void onServiceEvent(const util::Event&) override { ++count; }
    int count = 0;
};

// One broadcast reaching every client (each its own connection on the client thread).
void BM_BroadcastFanOut(benchmark::State& state) {
    benchsupport::Meter meter;
    ServerThread server;
    asio::io_service io;
    const int clients = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<tarn::armi::AsioLocalSocketClientTransport>> transports;
    std::vector<std::unique_ptr<BenchProxy>> proxies;
    // Sized once and never grown, because the proxies are given pointers to its elements.
    std::vector<CountingListener> listeners(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        transports.push_back(
            std::make_unique<tarn::armi::AsioLocalSocketClientTransport>(io, BenchInterface::socketPath));
        proxies.push_back(std::make_unique<BenchProxy>(*transports.back()));
        proxies.back()->addServiceListener(&listeners[static_cast<std::size_t>(i)]);
        if (!proxies.back()->open()) {
            state.SkipWithError("cannot connect");
            return;
        }
        bool done = false;
        proxies.back()->echo("x", [&done](const std::string&, const ErrorCode&) { done = true; });
        runUntil(io, done);  // accepted by the service before the first broadcast
    }
    int round = 0;
    bool emitted = false;
    Completion<> onEmitted = [&emitted](const ErrorCode&) { emitted = true; };
    meter.start();
    for (auto _ : state) {
        ++round;
        auto start = Clock::now();
        emitted = false;
        proxies[0]->emit(onEmitted);
        bool all = false;
        while (!all) {
            io.restart();
            io.run_one();
            // A round ends when the reply and every client's event are in. With 4 clients, round 3
            // waits for emitted and four counts of 3. No count can run ahead, since the next emit
            // is sent only after this holds; it relies on each broadcast reaching each listener
            // exactly once.
            all = emitted && std::all_of(listeners.begin(), listeners.end(),
                                         [round](const CountingListener& l) { return l.count == round; });
        }
        meter.sample(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    meter.stop();
    meter.report(state, "broadcast", state.range(0));
}

constexpr int kThroughputClients = 8;
constexpr std::size_t kThroughputPayload = 256;

// Runs body(i) on kThroughputClients threads for the set duration; returns calls per second.
template <class Body>
double runClients(Body body) {
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> go{false};
    const auto duration = std::chrono::milliseconds(benchsupport::durationMs());
    std::vector<std::thread> threads;
    for (int i = 0; i < kThroughputClients; ++i) {
        // The index is copied because the loop goes on changing it, while the other locals are
        // shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i] { calls += body(i, go, duration); });
    }
    auto start = Clock::now();
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    // Taken after the joins, so calls that overrun the deadline count with their time. Eight
    // clients with 10,000 calls each in 2.0 s give 40,000 calls per second.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls.load()) / seconds;
}

// The floor of the throughput: 8 raw pairs, each ping-ponging as fast as it can.
void BM_RawThroughput(benchmark::State& state) {
    for (auto _ : state) {
        double rate = runClients([](int, std::atomic<bool>& go, std::chrono::milliseconds duration) {
            RawPair pair(kThroughputPayload + 4);
            while (!go) {
                std::this_thread::yield();
            }
            uint64_t n = 0;
            auto end = Clock::now() + duration;
            // The deadline is checked between round trips, so one already begun is finished and
            // counted. A pair that could not be set up fails its first round trip and adds 0.
            while (Clock::now() < end && pair.roundTrip()) {
                ++n;
            }
            return n;
        });
        benchsupport::reportThroughput(state, "raw", kThroughputClients, rate);
    }
}

// 8 clients, each with its own event loop and proxy, calling one service as fast as they can.
void BM_ArmiThroughput(benchmark::State& state) {
    ServerThread server;
    for (auto _ : state) {
        double rate = runClients([](int, std::atomic<bool>& go, std::chrono::milliseconds duration) {
            // Loop, transport and proxy belong to this thread alone, so clients share nothing but
            // the service. Connecting comes before the wait for go, and the deadline is set after
            // it.
            asio::io_service io;
            tarn::armi::AsioLocalSocketClientTransport transport(io, BenchInterface::socketPath);
            BenchProxy proxy(transport);
            uint64_t n = 0;
            if (!proxy.open()) {
                return n;
            }
            const std::string payload(kThroughputPayload, 'x');
            bool done = false;
            Completion<std::string> completion = [&done](const std::string&, const ErrorCode&) {
                done = true;
            };
            while (!go) {
                std::this_thread::yield();
            }
            auto end = Clock::now() + duration;
            while (Clock::now() < end) {
                done = false;
                proxy.echo(payload, completion);
                runUntil(io, done);
                ++n;
            }
            return n;
        });
        benchsupport::reportThroughput(state, "armi", kThroughputClients, rate);
        benchsupport::reportRatios(state, "armi", "raw", -kThroughputClients);
    }
}

}  // namespace

BENCHMARK(BM_RawSocketPingPong)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_ProxyServiceCall)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
// A single iteration, because the body times a whole run itself. Real time is used since the work
// happens on other threads, which the main thread's CPU time would miss.
BENCHMARK(BM_RawThroughput)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ArmiThroughput)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    // Sockets below a private root unless the caller chose one.
    char dir[] = "/tmp/armibench.XXXXXX";
    // Decided before TARN_ROOT is set below, as the clean-up at the end must remove only a
    // directory made here.
    bool ownRoot = std::getenv("TARN_ROOT") == nullptr;
    if (ownRoot) {
        if (mkdtemp(dir) == nullptr) {
            return 1;
        }
        setenv("TARN_ROOT", dir, 1);
        // The socket path itself starts with /tmp, so the root needs a tmp directory of its own:
        // the socket ends up at the root followed by /tmp/BenchService_Bench.
        std::string tmp = std::string(dir) + "/tmp";
        mkdir(tmp.c_str(), 0700);
    }
    benchsupport::parseArguments(&argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchsupport::printSummary("raw", {"armi"});
    benchmark::Shutdown();
    if (ownRoot) {
        // Removed from the inside out, because rmdir takes only empty directories: the socket,
        // then tmp, then the root.
        std::string sock = std::string(dir) + BenchInterface::socketPath;
        ::unlink(sock.c_str());
        std::string tmp = std::string(dir) + "/tmp";
        ::rmdir(tmp.c_str());
        ::rmdir(dir);
    }
    return 0;
}
