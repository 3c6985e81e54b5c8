// The telephone service's round trip (head-unit client to answer, through TelSGServiceImpl)
// against the broker's bare call (getServiceDescriptor, answered by the processor alone) in the
// same run, and events per second to 8 subscribed clients. Not part of the tests: run by hand.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "quorlane/RpcServiceBroker.h"
#include "telsg/gen/TelSGServiceClient.h"
#include "telsg/src/TelSGServiceImpl.h"

namespace {

namespace tsg = communication::telephoneSG;

// Binding to port 0 lets the kernel pick an unused port, which is read back here. The acceptor
// closes on return, so the broker can bind the same number itself.
uint16_t freePort() {
    boost::asio::io_service io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// Shared by the eight clients, so one event that reaches them all raises it by 8. It is atomic
// because the clients' brokers count on their threads while the benchmark thread reads.
std::atomic<long> g_events{0};

class CountingClient : public tsg::TelSGServiceClient {
public:
    using TelSGServiceClient::TelSGServiceClient;
    void offlineModeChanged(bool, int16_t) override { g_events.fetch_add(1); }
};

// Handed to createClient so that the client it makes is a CountingClient, whose override counts
// the events.
class CountingFactory : public tsg::TelSGServiceClient::Factory {
public:
    std::shared_ptr<quorlane::RpcClient> create(
        const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
        const std::shared_ptr<quorlane::locks::ILockable>& lock) const override {
        return std::make_shared<CountingClient>(broker, uri, lock);
    }
};

// brisklet's telephone service on a loopback server, as the program builds it.
struct Service {
    // The broker already exists here, made by its member initializer, so its loop can be given to
    // the proxies. None of the proxies is opened.
    Service() {
        io = broker->getDefaultIoService();
        nad = std::make_shared<NadAdapterProxy>(*io, "NadAdapter");
        hu = std::make_shared<HuAdapterProxy>(*io);
        diagnostic = std::make_shared<DiagnosticProxy>(*io, "Diagnostic");
        wlan = std::make_shared<WlanConfProxy>(*io);
        // Built and registered on the loop's thread, and waited for: telephone is set and
        // registered before the server below takes its first connection.
        onLoop([this] {
            telephone = std::make_shared<TelSGServiceImpl>(broker, nad, hu, diagnostic, wlan, userRequest);
            telephone->registerService(0);
        });
        port = freePort();
        broker->addTcpServer(quorlane::utility::RpcIPAddress("127.0.0.1"), port, true, 6);
    }
    // The telephone object goes last, after the loop has been stopped and the broker shut down, so
    // no handler is left running on it. onLoop cannot be used once the loop is stopped: its body
    // would not run and the wait would not end.
    ~Service() {
        telephone->unregisterService();
        broker->removeAllServers();
        io->stop();  // the service's timers keep the loop busy
        broker->shutdown();
        telephone.reset();
    }
    // Capturing by reference is sound because the caller blocks until the promise is set. An
    // exception from body is rethrown by get() on the calling thread. Called from the loop's own
    // thread, it would wait for itself.
    template <class F>
    void onLoop(F body) {
        std::promise<void> done;
        io->post([&] {
            try {
                body();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        done.get_future().get();
    }
    // The 0 after the # is the number given to registerService.
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port) + "/#0"; }

    std::shared_ptr<quorlane::RpcServiceBroker> broker =
        std::make_shared<quorlane::RpcServiceBroker>(1u, nullptr, 0);
    std::shared_ptr<boost::asio::io_service> io;
    std::shared_ptr<NadAdapterProxy> nad;
    std::shared_ptr<HuAdapterProxy> hu;
    std::shared_ptr<DiagnosticProxy> diagnostic;
    std::shared_ptr<WlanConfProxy> wlan;
    bool userRequest = false;
    std::shared_ptr<TelSGServiceImpl> telephone;
    uint16_t port = 0;
};

void BM_BrokerBareCall(benchmark::State& state) {
    Service service;
    auto clients = std::make_shared<quorlane::RpcServiceBroker>(1u, nullptr, 0);
    auto client = tsg::TelSGServiceClient::createClient(clients, service.uri());
    // Waiting here keeps the time to connect out of the measured loop.
    client->getTransport()->waitForConnection();
    for (auto _ : state) {
        benchmark::DoNotOptimize(client->getServiceDescriptor());
    }
    // The client goes before its broker, and both before service, which is declared first and so
    // destroyed last.
    client.reset();
    clients->shutdown();
}
// Wall time counts because the calling thread mostly waits while other threads do the work; its
// CPU time would leave that out.
BENCHMARK(BM_BrokerBareCall)->UseRealTime();

// Same setup as the bare call, so the difference between the two results is what the service adds
// to a round trip.
void BM_BriskletRequest(benchmark::State& state) {
    Service service;
    auto clients = std::make_shared<quorlane::RpcServiceBroker>(1u, nullptr, 0);
    auto client = tsg::TelSGServiceClient::createClient(clients, service.uri());
    client->getTransport()->waitForConnection();
    for (auto _ : state) {
        client->subscribe(1);
    }
    client.reset();
    clients->shutdown();
}
BENCHMARK(BM_BriskletRequest)->UseRealTime();

// Each iteration: 100 offlineModeChanged events to each of 8 subscribed clients, until all arrived.
void BM_EventsToEightClients(benchmark::State& state) {
    Service service;
    // A broker per client: clients of one URI on one broker are one client on one connection.
    std::vector<std::shared_ptr<quorlane::RpcServiceBroker>> brokers;
    std::vector<std::shared_ptr<tsg::TelSGServiceClient>> all;
    for (int i = 0; i < 8; ++i) {
        brokers.push_back(std::make_shared<quorlane::RpcServiceBroker>(1u, nullptr, 0));
        all.push_back(
            tsg::TelSGServiceClient::createClient(brokers.back(), service.uri(), CountingFactory()));
        all.back()->getTransport()->waitForConnection();
        all.back()->subscribe(static_cast<int16_t>(i));
    }
    // The library may run this function several times to settle the iteration count, and the
    // counter is global, so it must start from zero together with sent.
    g_events = 0;
    long sent = 0;
    const int kBatch = 100;
    for (auto _ : state) {
        // The events are raised on the loop's thread, where the service was built. The batch is
        // posted as one handler.
        service.io->post([&service] {
            for (int i = 0; i < kBatch; ++i) {
                service.telephone->offlineModeChanged(true, 0, 0);
            }
        });
        // sent counts events over the whole run, not deliveries: after the third iteration it is
        // 300, and the loop below waits for 2400.
        sent += kBatch;
        while (g_events.load() < sent * 8) {
            std::this_thread::yield();
        }
    }
    // An item is one delivery to one client, so 10 iterations report 8000 items.
    state.SetItemsProcessed(sent * 8);
    all.clear();
    for (auto& broker : brokers) {
        broker->shutdown();
    }
}
BENCHMARK(BM_EventsToEightClients)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
