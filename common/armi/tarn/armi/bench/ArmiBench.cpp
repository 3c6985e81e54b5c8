// Costs of the framework: a two-way call through Proxy and Service against a raw
// Unix-socket ping-pong of the same payload, broadcast fan-out, and allocations per call.
// Run the optimised build: build/run/common/armi/tarn/armi/armi_bench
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
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/Proxy.h"
#include "tarn/armi/Service.h"
#include "util/event/EventLink.h"
#include "util/event/SystemEvent.h"

// Counting replacements of the global allocation functions (malloc underneath).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using tarn::armi::Completion;
using tarn::armi::ErrorCode;
using Clock = std::chrono::steady_clock;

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
    ServerThread() {
        std::atomic<bool> ready{false};
        m_thread = std::thread([this, &ready] {
            tarn::armi::AsioLocalSocketAcceptor acceptor(m_io, BenchInterface::socketPath);
            BenchService service(acceptor);
            service.start();
            auto work = std::make_unique<asio::io_service::work>(m_io);
            ready = true;
            m_io.run();
        });
        while (!ready) {
            std::this_thread::yield();
        }
    }
    ~ServerThread() {
        m_io.stop();
        m_thread.join();
    }

private:
    asio::io_service m_io;
    std::thread m_thread;
};

void runUntil(asio::io_service& io, const bool& done) {
    while (!done) {
        io.restart();
        io.run_one();
    }
}

void reportLatencies(benchmark::State& state, std::vector<double>& ns, uint64_t allocations) {
    std::sort(ns.begin(), ns.end());
    if (ns.empty()) {
        return;
    }
    state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
    state.counters["p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
    state.counters["allocs_per_op"] = static_cast<double>(allocations) / static_cast<double>(ns.size());
}

void BM_ProxyServiceCall(benchmark::State& state) {
    ServerThread server;
    asio::io_service io;
    tarn::armi::AsioLocalSocketClientTransport transport(io, BenchInterface::socketPath);
    BenchProxy proxy(transport);
    if (!proxy.open()) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    std::vector<double> ns;
    ns.reserve(1 << 20);
    bool done = false;
    Completion<std::string> completion = [&done](const std::string&, const ErrorCode&) { done = true; };
    uint64_t allocations = 0;
    for (auto _ : state) {
        done = false;
        uint64_t before = g_allocations.load();
        auto start = Clock::now();
        proxy.echo(payload, completion);
        runUntil(io, done);
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        allocations += g_allocations.load() - before;
    }
    reportLatencies(state, ns, allocations);
}

// The physical floor: one frame each way over a plain Unix socket pair of two threads.
void BM_RawSocketPingPong(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const std::size_t size = static_cast<std::size_t>(state.range(0)) + 4;
    auto readAll = [](int fd, char* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::read(fd, p, n);
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    };
    std::thread echo([&] {
        std::vector<char> buf(size);
        while (readAll(fds[1], buf.data(), size)) {
            if (::write(fds[1], buf.data(), size) != static_cast<ssize_t>(size)) {
                break;
            }
        }
    });
    std::vector<char> buf(size, 'x');
    std::vector<double> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        auto start = Clock::now();
        if (::write(fds[0], buf.data(), size) != static_cast<ssize_t>(size) ||
            !readAll(fds[0], buf.data(), size)) {
            state.SkipWithError("io");
            break;
        }
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    reportLatencies(state, ns, 0);
}

class CountingListener : public BenchProxy::ServiceListener {
public:
    void onServiceEvent(const util::Event&) override { ++count; }
    int count = 0;
};

// One broadcast reaching every client (each its own connection on the client thread).
void BM_BroadcastFanOut(benchmark::State& state) {
    ServerThread server;
    asio::io_service io;
    const int clients = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<tarn::armi::AsioLocalSocketClientTransport>> transports;
    std::vector<std::unique_ptr<BenchProxy>> proxies;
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
    std::vector<double> ns;
    ns.reserve(1 << 20);
    int round = 0;
    for (auto _ : state) {
        ++round;
        auto start = Clock::now();
        bool emitted = false;
        proxies[0]->emit([&emitted](const ErrorCode&) { emitted = true; });
        bool all = false;
        while (!all) {
            io.restart();
            io.run_one();
            all = emitted && std::all_of(listeners.begin(), listeners.end(),
                                         [round](const CountingListener& l) { return l.count == round; });
        }
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    reportLatencies(state, ns, 0);
}

}  // namespace

BENCHMARK(BM_ProxyServiceCall)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawSocketPingPong)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

int main(int argc, char** argv) {
    // Sockets below a private root unless the caller chose one.
    char dir[] = "/tmp/armibench.XXXXXX";
    bool ownRoot = std::getenv("TARN_ROOT") == nullptr;
    if (ownRoot) {
        if (mkdtemp(dir) == nullptr) {
            return 1;
        }
        setenv("TARN_ROOT", dir, 1);
        std::string tmp = std::string(dir) + "/tmp";
        mkdir(tmp.c_str(), 0700);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ownRoot) {
        std::string sock = std::string(dir) + BenchInterface::socketPath;
        ::unlink(sock.c_str());
        std::string tmp = std::string(dir) + "/tmp";
        ::rmdir(tmp.c_str());
        ::rmdir(dir);
    }
    return 0;
}
