#pragma once
// Helpers of the broker tests: a log recorder, waiting with a bound, free loopback ports.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/logging/ILogAdapter.h"
#include "service/EchoService.h"

namespace testing_rpc {

constexpr auto kWait = std::chrono::seconds(10);

// Collects the broker's log lines as "TAG|text".
class LogRecorder : public quorlane::logging::ILogAdapter {
public:
    void logString(const std::string&, const quorlane::logging::RpcLogLevel::type& level,
                   const std::string& tag, const std::string& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::to_string(level) + "|" + tag + "|" + message);
        m_changed.notify_all();
    }
    void logBinary(const std::string&, const quorlane::logging::RpcLogLevel::type&, const std::string&,
                   const std::vector<uint8_t>&) override {}
    void dispose() override {}

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    bool contains(const std::string& part) {
        for (const auto& line : lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t count(const std::string& part) {
        size_t n = 0;
        for (const auto& line : lines()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool waitFor(const std::string& part) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            for (const auto& line : m_lines) {
                if (line.find(part) != std::string::npos) {
                    return true;
                }
            }
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                return false;
            }
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Polls a condition until it holds or the bound passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A loopback port that was free a moment ago.
inline uint16_t freePort() {
    boost::asio::io_service io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// A TCP connection to server from the local address `from`: Linux loopback answers every
// 127.x.y.z, so one test plays peers on many addresses.
inline boost::asio::ip::tcp::socket connectFrom(boost::asio::io_service& io,
                                                const boost::asio::ip::tcp::endpoint& server,
                                                const std::string& from) {
    boost::asio::ip::tcp::socket peer(io);
    peer.open(boost::asio::ip::tcp::v4());
    peer.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(from), 0));
    peer.connect(server);
    return peer;
}

// A broker with a log recorder; shut down at the end.
struct BrokerHandle {
    explicit BrokerHandle(unsigned threads = 1)
        : broker(std::make_shared<quorlane::RpcServiceBroker>(threads, nullptr, 0)),
          log(std::make_shared<LogRecorder>()) {
        broker->getLogModule().enableCustomLogging(log, "test");
    }
    ~BrokerHandle() { broker->shutdown(); }

    // A TCP server on 127.0.0.1 and a free port; returns the port.
    uint16_t addTcpServer(bool events, int level) {
        return onFreePort([&](uint16_t port) {
            broker->addTcpServer(quorlane::utility::RpcIPAddress("127.0.0.1"), port, events, level);
        });
    }
    // A WebSocket server on 127.0.0.1 and a free port; returns the port.
    uint16_t addWebSocketServer(bool events, int level) {
        return onFreePort([&](uint16_t port) {
            broker->addWebSocketServer(quorlane::utility::RpcIPAddress("127.0.0.1"), port, events, level);
        });
    }
    // Runs add with free ports until it does not throw; returns the port.
    template <typename Add>
    uint16_t onFreePort(Add add) {
        for (int attempt = 0;; ++attempt) {
            uint16_t port = freePort();
            try {
                add(port);
                return port;
            } catch (const quorlane::exceptions::RpcException&) {
                if (attempt == 5) {
                    throw;
                }
            }
        }
    }

    std::shared_ptr<quorlane::RpcServiceBroker> broker;
    std::shared_ptr<LogRecorder> log;
};

}  // namespace testing_rpc
