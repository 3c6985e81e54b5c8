// Call latency and throughput of the broker over TCP loopback against a raw TCP ping-pong of the
// same payload (the floor), and event fan-out. Not part of the tests: run by hand.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quorlane/server/RpcTcpServer.h"
#include "service/EchoService.h"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kPayload(64, 'p');

uint16_t freePort() {
    boost::asio::io_service io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// Latency percentiles of the timed iterations as counters (microseconds).
void reportPercentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

// The floor: a length-prefixed frame of the call's size echoed by a thread over loopback TCP.
void BM_RawTcpPingPong(benchmark::State& state) {
    boost::asio::io_service io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server(io);
    acceptor.accept(server);
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    // Header of a call message plus the argument struct, as the broker sends it.
    std::vector<uint8_t> frame(4 + 16 + 3 + 4 + kPayload.size() + 1, 'x');
    uint32_t body = static_cast<uint32_t>(frame.size() - 4);
    frame[0] = static_cast<uint8_t>(body >> 24);
    frame[1] = static_cast<uint8_t>(body >> 16);
    frame[2] = static_cast<uint8_t>(body >> 8);
    frame[3] = static_cast<uint8_t>(body);
    std::thread echo([&] {
        std::vector<uint8_t> in(frame.size());
        boost::system::error_code error;
        while (boost::asio::read(server, boost::asio::buffer(in), error) == in.size()) {
            boost::asio::write(server, boost::asio::buffer(in), error);
        }
    });
    std::vector<uint8_t> reply(frame.size());
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        boost::asio::write(client, boost::asio::buffer(frame));
        boost::asio::read(client, boost::asio::buffer(reply));
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    client.shutdown(tcp::socket::shutdown_both);
    echo.join();
    reportPercentiles(state, samples);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime();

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
    Pair pair(static_cast<unsigned>(state.range(0)));
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(pair.client->echo(kPayload));
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    reportPercentiles(state, samples);
}
BENCHMARK(BM_BrokerCall)->Arg(1)->Arg(2)->Arg(4)->ArgName("io_threads")->UseRealTime();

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
    Pair pair(2);
    const int64_t connections = state.range(0);
    boost::asio::io_service io;
    std::vector<std::unique_ptr<tcp::socket>> peers;
    for (int64_t i = 0; i < connections; ++i) {
        peers.emplace_back(new tcp::socket(io));
        peers.back()->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), pair.port));
    }
    auto server = std::dynamic_pointer_cast<quorlane::server::RpcTcpServer>(
        pair.server->getServer("tcp://127.0.0.1:" + std::to_string(pair.port) + "/"));
    while (server->getConnectionCount() < static_cast<size_t>(connections) + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint8_t> frame(256);
    int32_t value = 0;
    for (auto _ : state) {
        pair.processor->sendTicked(++value, 0, 0);
        for (auto& peer : peers) {
            uint8_t prefix[4];
            boost::asio::read(*peer, boost::asio::buffer(prefix));
            uint32_t body = (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) |
                            (uint32_t(prefix[2]) << 8) | prefix[3];
            boost::asio::read(*peer, boost::asio::buffer(frame.data(), body));
        }
    }
    state.SetItemsProcessed(state.iterations() * connections);
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(16)->Arg(256)->ArgName("connections")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
