#pragma once

// Test scaffolding for the generated processors and clients: queues of arrived calls and
// events, call outcomes, the per-method and per-event case tables (generated), brokers and
// loopback servers.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorlane/RpcAsyncResult.h"
#include "quorlane/RpcDeferredResponse.h"
#include "quorlane/RpcServiceBroker.h"
#include "quorlane/exceptions/RpcException.h"
#include "quorlane/utility/RpcIPAddress.h"
#include "telsg/test/RoundTrip.h"
#include "telsg/test/TestBytes.h"

namespace telsg {
namespace test {

constexpr std::chrono::milliseconds kWait(10000);

// How the test service answers a call.
enum class Answer { Success, X0, X1, Missing };

inline const char* answerName(Answer a) {
    switch (a) {
        case Answer::Success:
            return "success";
        case Answer::X0:
            return "x0";
        case Answer::X1:
            return "x1";
        default:
            return "missing";
    }
}

// A call or event as it arrived: its name, its structure encoded with every field set, and for a
// call the deferred response to answer it with.
struct Arrival {
    std::string name;
    std::string hex;
    quorlane::RpcDeferredResponse response;
};

// Thread-safe queue; onPush, when set, sees each element first (on the pushing thread).
template <class T>
class Queue {
public:
    void push(T value) {
        std::function<void(T&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_onPush;
        }
        if (hook) {
            hook(value);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(std::move(value));
        m_changed.notify_all();
    }
    bool pop(T& out, std::chrono::milliseconds bound = kWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, bound, [this] { return !m_items.empty(); })) {
            return false;
        }
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }
    bool waitForSize(size_t n, std::chrono::milliseconds bound = kWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_items.size() >= n; });
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }
    void setOnPush(std::function<void(T&)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onPush = std::move(hook);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<T> m_items;
    std::function<void(T&)> m_onPush;
};

// How a call ended: 1 success with the result structure's hex, 2 declared exception with the
// result structure's hex, 3 library error with its code.
struct Outcome {
    int state = 0;
    std::string detail;
    bool operator==(const Outcome& o) const { return state == o.state && detail == o.detail; }
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{" << o.state << ", " << o.detail << "}";
}

inline Outcome libraryError(int32_t code) {
    return Outcome{3, std::to_string(code)};
}

template <class T>
std::string hexOf(const T& structure) {
    return hexText(encode(structure));
}

// Filled once by a callback.
class OutcomeSlot {
public:
    void set(const Outcome& outcome) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_outcome = outcome;
        m_changed.notify_all();
    }
    Outcome wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kWait, [this] { return m_count > 0; });
        return m_outcome;
    }
    int count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    Outcome m_outcome;
};

// One method of a service, exercised by sample arguments and answers drawn from a seed.
template <class Processor, class Client>
struct MethodCase {
    const char* name;
    int32_t functionId;
    bool answeredByProcessor;
    bool hasValue;
    int exceptions;
    std::string (*argumentsHex)(uint32_t seed);
    std::shared_ptr<quorlane::RpcAsyncResult> (*sendAsync)(Client& client, uint32_t seed, OutcomeSlot& slot);
    Outcome (*callSync)(Client& client, uint32_t seed);
    void (*answer)(Processor& processor, const quorlane::RpcDeferredResponse& response, Answer answer,
                   uint32_t seed);
    Outcome (*expected)(Answer answer, uint32_t seed);

    std::vector<Answer> answers() const {
        std::vector<Answer> out{Answer::Success};
        if (exceptions > 0) {
            out.push_back(Answer::X0);
        }
        if (exceptions > 1) {
            out.push_back(Answer::X1);
        }
        if (hasValue && !answeredByProcessor) {
            out.push_back(Answer::Missing);
        }
        return out;
    }
};

// One event of a service.
template <class Processor>
struct EventCase {
    const char* name;
    void (*raise)(Processor& processor, uint32_t seed, int32_t target);
    std::string (*argumentsHex)(uint32_t seed);
};

// A broker with one I/O thread, shut down at the end.
struct BrokerHolder {
    BrokerHolder() : broker(std::make_shared<quorlane::RpcServiceBroker>(1u, nullptr, 0)) {}
    ~BrokerHolder() { broker->shutdown(); }
    std::shared_ptr<quorlane::RpcServiceBroker> broker;
};

// A TCP server of the given level on 127.0.0.1 and a free port; returns the port.
inline uint16_t addLoopbackServer(quorlane::RpcServiceBroker& broker, int level) {
    for (int attempt = 0;; ++attempt) {
        uint16_t port;
        {
            boost::asio::io_service io;
            boost::asio::ip::tcp::acceptor acceptor(io);
            acceptor.open(boost::asio::ip::tcp::v4());
            acceptor.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
            port = acceptor.local_endpoint().port();
        }
        try {
            broker.addTcpServer(quorlane::utility::RpcIPAddress("127.0.0.1"), port, true, level);
            return port;
        } catch (const quorlane::exceptions::RpcException&) {
            if (attempt == 5) {
                throw;
            }
        }
    }
}

inline std::string loopbackUri(uint16_t port, int serviceId) {
    return "tcp://127.0.0.1:" + std::to_string(port) + "/#" + std::to_string(serviceId);
}

template <class F>
bool eventually(F condition) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test
}  // namespace telsg
