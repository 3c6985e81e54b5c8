// Everything at once on brokers with several I/O threads: blocking and callback calls over every
// stream transport from several threads, events to all connections, clients made and disposed
// (connections opened and closed) and handlers run on an event loop. Meant to be run under the
// ThreadSanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <future>
#include <thread>

#include "rpc/test/BrokerFixture.h"

using namespace quorlane;
using namespace testing_rpc;
using exceptions::RpcException;

namespace {

constexpr int kCallsPerThread = 60;

// An event loop on its own thread: the schedule function of a broker.
class EventLoop {
public:
    EventLoop() : m_work(m_io), m_thread([this] { m_io.run(); }) {}
    ~EventLoop() {
        m_io.stop();
        m_thread.join();
    }
    RpcServiceBroker::ScheduleFunction schedule() {
        return [this](const std::function<void()>& task) { m_io.post(task); };
    }

private:
    boost::asio::io_service m_io;
    boost::asio::io_service::work m_work;
    std::thread m_thread;
};

// Calls the echo service through a client of uri: blocking and with callbacks, alternately.
// Returns the number of right answers, -1 when no connection could be had.
int callRepeatedly(const std::shared_ptr<RpcServiceBroker>& broker, const std::string& uri, int thread) {
    std::shared_ptr<echo::EchoClient> client;
    try {
        client = echo::EchoClient::connect(broker, uri);
    } catch (const RpcException&) {
        return -1;
    }
    int right = 0;
    for (int i = 0; i < kCallsPerThread; ++i) {
        std::string text = uri + " " + std::to_string(thread) + "/" + std::to_string(i);
        if (i % 2 == 0) {
            try {
                right += client->echo(text, 20000) == text ? 1 : 0;
            } catch (const RpcException&) {
            }
            continue;
        }
        auto answered = std::make_shared<std::promise<std::string>>();
        client->send_echo(
            text,
            [answered](const std::string& value, const std::shared_ptr<RpcAsyncResult>&) {
                answered->set_value(value);
            },
            [answered](const RpcException& e, const std::shared_ptr<RpcAsyncResult>&) {
                answered->set_value(std::string("error ") + e.what());
            },
            20000);
        auto reply = answered->get_future();
        if (reply.wait_for(kWait * 2) == std::future_status::ready && reply.get() == text) {
            ++right;
        }
    }
    return right;
}

}  // namespace

TEST(BrokerConcurrency, CallsEventsAndConnectionChurnOnSeveralIoThreads) {
    EventLoop loop;
    BrokerHandle server{3};
    BrokerHandle caller{3};
    BrokerHandle churner{2};
    auto scheduled = std::make_shared<RpcServiceBroker>(loop.schedule(), 2, 0);
    auto processor = std::make_shared<echo::EchoProcessor>(server.broker);
    processor->registerService(1);
    server.broker->addUnixDomainSocketServer("/tmp/concurrency.sock", true, 0);
    const std::vector<std::string> uris{
        "tcp://127.0.0.1:" + std::to_string(server.addTcpServer(true, 0)) + "/#1",
        "ws://127.0.0.1:" + std::to_string(server.addWebSocketServer(true, 0)) + "/#1",
        "unix:///tmp/concurrency.sock#1"};

    // Event receivers on every transport, one of them on the event loop's broker.
    std::atomic<int> ticks{0};
    std::vector<std::shared_ptr<echo::EchoClient>> listeners;
    for (const auto& uri : uris) {
        listeners.push_back(echo::EchoClient::connect(caller.broker, uri));
    }
    listeners.push_back(echo::EchoClient::connect(scheduled, uris[0]));
    for (auto& listener : listeners) {
        listener->setTickedHandler([&ticks](int32_t) { ++ticks; });
    }

    std::atomic<bool> calling{true};
    std::thread events([&] {
        for (int32_t value = 0; calling; ++value) {
            processor->sendTicked(value, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Connections come and go while the others call and receive events.
    std::atomic<int> churned{0};
    std::atomic<int> churnFailures{0};
    std::thread churn([&] {
        for (size_t i = 0; calling; ++i) {
            try {
                auto client = echo::EchoClient::connect(churner.broker, uris[i % uris.size()]);
                ++(client->echo("churn", 20000) == "churn" ? churned : churnFailures);
                client->dispose();
            } catch (const RpcException&) {
                ++churnFailures;
            }
        }
    });

    std::vector<std::future<int>> callers;
    for (size_t i = 0; i < uris.size() * 2; ++i) {
        callers.push_back(std::async(std::launch::async, [&, i] {
            return callRepeatedly(caller.broker, uris[i % uris.size()], static_cast<int>(i));
        }));
    }
    callers.push_back(std::async(std::launch::async, [&] { return callRepeatedly(scheduled, uris[1], 99); }));
    // Datagrams, and the server's own broker in process.
    uint16_t udp = server.onFreePort(
        [&](uint16_t p) { server.broker->addServer("udp://127.0.0.1:" + std::to_string(p), true, 0); });
    const std::vector<std::pair<std::shared_ptr<RpcServiceBroker>, std::string>> more{
        {caller.broker, "udp://127.0.0.1:" + std::to_string(udp) + "/#1"}, {server.broker, "inproc://#1"}};
    for (const auto& target : more) {
        auto broker = target.first;
        auto uri = target.second;
        for (int thread = 0; thread < 2; ++thread) {
            callers.push_back(std::async(
                std::launch::async, [broker, uri, thread] { return callRepeatedly(broker, uri, thread); }));
        }
    }
    for (auto& result : callers) {
        EXPECT_EQ(result.get(), kCallsPerThread);
    }
    // At least one complete round of connections made and dropped.
    EXPECT_TRUE(eventually([&] { return churned.load() >= static_cast<int>(uris.size()); },
                           std::chrono::milliseconds(60000)));
    EXPECT_TRUE(eventually([&] { return ticks.load() > 0; }));
    calling = false;
    events.join();
    churn.join();
    EXPECT_EQ(churnFailures.load(), 0);
    listeners.clear();
    scheduled->shutdown();
}

TEST(BrokerConcurrency, ServersStopAndStartUnderCallsAndEvents) {
    BrokerHandle server{3};
    BrokerHandle caller{3};
    auto processor = std::make_shared<echo::EchoProcessor>(server.broker);
    processor->registerService(1);
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(server.addTcpServer(true, 0)) + "/";
    const std::string ws = "ws://127.0.0.1:" + std::to_string(server.addWebSocketServer(true, 0)) + "/";
    const std::string unix = "unix:///tmp/restarts.sock";
    server.broker->addServer(unix, true, 0);
    const std::vector<std::string> servers{tcp, ws, unix};

    std::atomic<bool> running{true};
    std::atomic<int> restarts{0};
    std::atomic<int> failedRestarts{0};
    std::thread restarter([&] {
        for (size_t i = 0; running; ++i) {
            const std::string& uri = servers[i % servers.size()];
            server.broker->removeServer(uri);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // A port just let go of may still be held for a moment.
            bool added = eventually([&] {
                try {
                    server.broker->addServer(uri, true, 0);
                    return true;
                } catch (const RpcException&) {
                    return false;
                }
            });
            failedRestarts += added ? 0 : 1;
            ++restarts;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::thread events([&] {
        for (int32_t value = 0; running; ++value) {
            processor->sendTicked(value, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Callers that reconnect: each call is answered rightly or fails with an error, never hangs.
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (size_t i = 0; i < servers.size() * 2; ++i) {
        callers.emplace_back([&, i] {
            // The server may be down right now: no waiting for the connection.
            auto client = echo::EchoClient::createClient(caller.broker, servers[i % servers.size()] + "#1");
            client->getTransport()->setAutoReconnectInterval(100);
            client->getTransport()->setAutoReconnectRetries(-1);
            std::atomic<int> ticks{0};
            client->setTickedHandler([&ticks](int32_t) { ++ticks; });
            // Until every server went down and came back twice.
            for (int call = 0; restarts < static_cast<int>(servers.size()) * 2; ++call) {
                std::string text = std::to_string(i) + "/" + std::to_string(call);
                try {
                    answered += client->echo(text, 5000) == text ? 1 : 0;
                } catch (const RpcException&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            client->setTickedHandler(nullptr);
        });
    }
    for (auto& thread : callers) {
        thread.join();
    }
    running = false;
    restarter.join();
    events.join();
    EXPECT_EQ(failedRestarts.load(), 0);
    EXPECT_GT(answered.load(), 0);
    // Every server takes calls again once the restarts are over.
    for (const auto& uri : servers) {
        auto client = echo::EchoClient::createClient(caller.broker, uri + "#1");
        client->getTransport()->setAutoReconnectInterval(100);
        client->getTransport()->setAutoReconnectRetries(-1);
        EXPECT_TRUE(eventually([&] {
            try {
                return client->echo("again", 5000) == "again";
            } catch (const RpcException&) {
                return false;
            }
        })) << uri;
    }
}
