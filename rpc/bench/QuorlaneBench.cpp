// Call latency and throughput of the broker over TCP loopback against a raw TCP ping-pong of the
// same payload (the floor, measured in the same run), the call rate of 8 clients against 8 raw
// pairs, and event fan-out; allocations, system calls and context switches per operation.
// Run the optimised build: build/run/rpc/bench/quorlane_bench (--duration_ms=N sets the length
// of each throughput run).
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "quorlane/server/RpcTcpServer.h"
#include "service/EchoService.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kPayload(64, 'p');
constexpr int kThroughputClients = 8;
constexpr std::size_t kThroughputPayload = 256;

uint16_t freePort() {
    boost::asio::io_service io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// Two connected loopback TCP sockets without delay, and a thread that echoes frames of the
// size of a broker call with the given payload on the server end.
class RawTcpPair {
public:
    explicit RawTcpPair(std::size_t payload)
        : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          m_client(m_io),
          m_server(m_io),
          // Header of a call message plus the argument struct, as the broker sends it.
          m_frame(4 + 16 + 3 + 4 + payload + 1, 'x'),
          m_reply(m_frame.size()) {
        m_client.connect(m_acceptor.local_endpoint());
        m_acceptor.accept(m_server);
        m_client.set_option(tcp::no_delay(true));
        m_server.set_option(tcp::no_delay(true));
        uint32_t body = static_cast<uint32_t>(m_frame.size() - 4);
        m_frame[0] = static_cast<uint8_t>(body >> 24);
        m_frame[1] = static_cast<uint8_t>(body >> 16);
        m_frame[2] = static_cast<uint8_t>(body >> 8);
        m_frame[3] = static_cast<uint8_t>(body);
        m_echo = std::thread([this] {
            std::vector<uint8_t> in(m_frame.size());
            boost::system::error_code error;
            while (boost::asio::read(m_server, boost::asio::buffer(in), error) == in.size()) {
                boost::asio::write(m_server, boost::asio::buffer(in), error);
            }
        });
    }
    ~RawTcpPair() {
        boost::system::error_code ignored;
        m_client.shutdown(tcp::socket::shutdown_both, ignored);
        m_echo.join();
    }
    void roundTrip() {
        boost::asio::write(m_client, boost::asio::buffer(m_frame));
        boost::asio::read(m_client, boost::asio::buffer(m_reply));
    }

private:
    boost::asio::io_service m_io;
    tcp::acceptor m_acceptor;
    tcp::socket m_client;
    tcp::socket m_server;
    std::vector<uint8_t> m_frame;
    std::vector<uint8_t> m_reply;
    std::thread m_echo;
};

// The floor: a length-prefixed frame of the call's size echoed by a thread over loopback TCP.
void BM_RawTcpPingPong(benchmark::State& state) {
    benchsupport::Meter meter;
    RawTcpPair pair(static_cast<std::size_t>(state.range(0)));
    meter.start();
    for (auto _ : state) {
        auto start = Clock::now();
        pair.roundTrip();
        meter.sample(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    meter.stop();
    meter.report(state, "raw", state.range(0));
}
BENCHMARK(BM_RawTcpPingPong)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();

// Serving and calling brokers with the given number of I/O threads each.
struct Pair {
    explicit Pair(unsigned threads)
        : server(std::make_shared<quorlane::RpcServiceBroker>(threads, nullptr, 0)),
          caller(std::make_shared<quorlane::RpcServiceBroker>(threads, nullptr, 0)) {
        server->getLogModule().minLogLevel = quorlane::logging::RpcLogLevel::LOG_ERROR;
        caller->getLogModule().minLogLevel = quorlane::logging::RpcLogLevel::LOG_ERROR;
        processor = std::make_shared<echo::EchoProcessor>(server);
        processor->registerService(1);
        port = freePort();
        server->addTcpServer(quorlane::utility::RpcIPAddress("127.0.0.1"), port, true, 0);
        client = echo::EchoClient::connect(caller, "tcp://127.0.0.1:" + std::to_string(port) + "/#1");
    }
    ~Pair() {
        client->dispose();
        client.reset();
        caller->shutdown();
        server->shutdown();
    }
    std::shared_ptr<quorlane::RpcServiceBroker> server;
    std::shared_ptr<quorlane::RpcServiceBroker> caller;
    std::shared_ptr<echo::EchoProcessor> processor;
    std::shared_ptr<echo::EchoClient> client;
    uint16_t port = 0;
};

// One two-way call at a time: client -> broker -> TCP -> processor -> deferred answer -> back.
void BM_BrokerCall(benchmark::State& state) {
    benchsupport::Meter meter;
    Pair pair(static_cast<unsigned>(state.range(1)));
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    benchmark::DoNotOptimize(pair.client->echo(payload));
    const std::string group = "broker_t" + std::to_string(state.range(1));
    meter.start();
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(pair.client->echo(payload));
        meter.sample(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    meter.stop();
    meter.report(state, group, state.range(0));
    benchsupport::reportRatios(state, group, "raw", state.range(0));
}
BENCHMARK(BM_BrokerCall)
    ->ArgsProduct({{16, 256, 4096, 65536}, {1, 4}})
    ->ArgNames({"bytes", "io_threads"})
    ->UseRealTime();

// Runs body() on kThroughputClients threads for the set duration; returns calls per second.
template <class Body>
double runClients(Body body) {
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> go{false};
    const auto duration = std::chrono::milliseconds(benchsupport::durationMs());
    std::vector<std::thread> threads;
    for (int i = 0; i < kThroughputClients; ++i) {
        threads.emplace_back([&] { calls += body(go, duration); });
    }
    auto start = Clock::now();
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls.load()) / seconds;
}

// The floor of the throughput: 8 raw TCP pairs, each ping-ponging as fast as it can.
void BM_RawTcpThroughput(benchmark::State& state) {
    for (auto _ : state) {
        double rate = runClients([](std::atomic<bool>& go, std::chrono::milliseconds duration) {
            RawTcpPair pair(kThroughputPayload);
            while (!go) {
                std::this_thread::yield();
            }
            uint64_t n = 0;
            for (auto end = Clock::now() + duration; Clock::now() < end; ++n) {
                pair.roundTrip();
            }
            return n;
        });
        benchsupport::reportThroughput(state, "raw", kThroughputClients, rate);
    }
}
BENCHMARK(BM_RawTcpThroughput)->Iterations(1)->UseRealTime();

// 8 threads calling one client of the serving broker, each a blocking call at a time.
void BM_BrokerThroughput(benchmark::State& state) {
    Pair pair(2);
    for (auto _ : state) {
        double rate = runClients([&pair](std::atomic<bool>& go, std::chrono::milliseconds duration) {
            const std::string payload(kThroughputPayload, 'p');
            while (!go) {
                std::this_thread::yield();
            }
            uint64_t n = 0;
            for (auto end = Clock::now() + duration; Clock::now() < end; ++n) {
                benchmark::DoNotOptimize(pair.client->echo(payload));
            }
            return n;
        });
        benchsupport::reportThroughput(state, "broker", kThroughputClients, rate);
        benchsupport::reportRatios(state, "broker", "raw", -kThroughputClients);
    }
}
BENCHMARK(BM_BrokerThroughput)->Iterations(1)->UseRealTime();

// Throughput with up to range(0) calls outstanding.
void BM_BrokerPipelined(benchmark::State& state) {
    Pair pair(2);
    const int64_t window = state.range(0);
    std::mutex mutex;
    std::condition_variable changed;
    int64_t outstanding = 0;
    auto done = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        --outstanding;
        changed.notify_all();
    };
    for (auto _ : state) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return outstanding < window; });
            ++outstanding;
        }
        pair.client->send_echo(
            kPayload, [&](const std::string&, const std::shared_ptr<quorlane::RpcAsyncResult>&) { done(); },
            [&](const quorlane::exceptions::RpcException&, const std::shared_ptr<quorlane::RpcAsyncResult>&) {
                done();
            },
            10000);
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return outstanding == 0; });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrokerPipelined)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->ArgName("outstanding")->UseRealTime();

// One event to range(0) connections: dispatch until every connection has read it.
void BM_EventFanOut(benchmark::State& state) {
    benchsupport::Meter meter;
    Pair pair(2);
    const int64_t connections = state.range(0);
    boost::asio::io_service io;
    std::vector<std::unique_ptr<tcp::socket>> peers;
    constexpr int64_t kShare = quorlane::server::RpcTcpServer::kMaxConnectionsPerAddress;
    for (int64_t i = 0; i < connections; ++i) {
        // Spread over loopback addresses, each within its share of the server.
        const std::string from = "127.0.0." + std::to_string(2 + i / kShare);
        peers.emplace_back(new tcp::socket(io));
        peers.back()->open(tcp::v4());
        peers.back()->bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        peers.back()->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), pair.port));
    }
    auto server = std::dynamic_pointer_cast<quorlane::server::RpcTcpServer>(
        pair.server->getServer("tcp://127.0.0.1:" + std::to_string(pair.port) + "/"));
    while (server->getConnectionCount() < static_cast<size_t>(connections) + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint8_t> frame(256);
    int32_t value = 0;
    meter.start();
    for (auto _ : state) {
        auto start = Clock::now();
        pair.processor->sendTicked(++value, 0, 0);
        for (auto& peer : peers) {
            uint8_t prefix[4];
            boost::asio::read(*peer, boost::asio::buffer(prefix));
            uint32_t body = (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) |
                            (uint32_t(prefix[2]) << 8) | prefix[3];
            boost::asio::read(*peer, boost::asio::buffer(frame.data(), body));
        }
        meter.sample(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    meter.stop();
    meter.report(state, "events", connections);
    state.SetItemsProcessed(state.iterations() * connections);
}
// Up to as many peers as the server serves beside the caller's connection.
BENCHMARK(BM_EventFanOut)
    ->Arg(1)
    ->Arg(16)
    ->Arg(quorlane::server::RpcTcpServer::kMaxConnections - 1)
    ->ArgName("connections")
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchsupport::parseArguments(&argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchsupport::printSummary("raw", {"broker_t1", "broker_t4", "broker"});
    return 0;
}
