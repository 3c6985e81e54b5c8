#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "debug/OSW_debug.h"
#include "tarn/armi/CallQueueFull.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/EventTraits.h"
#include "tarn/armi/Flavour.h"
#include "tarn/armi/MessageReader.h"
#include "tarn/armi/ProxyCallQueue.h"
#include "tarn/armi/Serialization.h"
#include "tarn/armi/SimpleMap.h"
#include "tarn/armi/ThreadOwner.h"
#include "tarn/armi/Transport.h"

namespace tarn::armi {

// The client side of an interface I on one transport. A stub derives from it and
// implements each method of I with sendMethodCall. At most one call of a method is on
// the wire; up to CallQueueLimit - 1 more wait behind it. Replies are matched to the
// oldest unanswered call of the same name. Everything runs on the thread that opened it.
// I names itself in a static member interfaceName ("HuAdapterInterface").
template <class I, unsigned CallQueueLimit>
class Proxy : public I, private Transport::Listener {
    static_assert(CallQueueLimit >= 1, "a proxy allows at least one call per method");
    using Events = detail::EventTraits<I>;

public:
    using ResultArchive = BoundedInputArchive;
    using EventType = typename Events::Listened;

    // Marker passed in place of a completion for a one-way method.
    struct ClosureOneWay {};

    class ServiceListener {
    public:
        virtual void onServiceEvent(const EventType& event) = 0;
        virtual ~ServiceListener() = default;
    };

    explicit Proxy(Transport& transport)
        : m_broadcastName(std::string(I::interfaceName) + "::broadcastEvent"),
          m_methodPrefix(std::string(I::interfaceName) + "::"),
          m_transport(&transport),
          m_reader([this](Transport& t, const std::string& body) { handleMessage(t, body); }),
          m_closures(4) {
        m_transport->m_listener = this;
    }

    ~Proxy() override {
        if (m_transport != nullptr) {
            m_transport->close();
            m_transport->m_listener = nullptr;
        }
        // Also when an owner detached us from the transport first.
        dispatchConnectionError(connectionAborted());
    }

    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    bool open() {
        m_thread.takeCurrent();
        if (m_transport == nullptr) {
            detail::fail<std::runtime_error>(
                "armi::Proxy::open: trying to open a proxy on deleted transport");
        }
        if (m_transport->isOpen()) {
            return true;
        }
        return m_transport->open();
    }

    void close() {
        if (!m_thread.isCurrent()) {
            detail::fail("armi::Proxy::close() called in wrong thread");
        }
        if (m_transport != nullptr) {
            m_transport->close();
        }
    }

    // Appends a listener (also one already in the list). Remove it before destroying it.
    void addServiceListener(ServiceListener* listener) { m_serviceListeners.push_back(listener); }
    // Removes every entry of the listener; from then on it is never called, also not by an
    // event being dispatched right now.
    void removeServiceListener(ServiceListener* listener) {
        m_serviceListeners.erase(std::remove(m_serviceListeners.begin(), m_serviceListeners.end(), listener),
                                 m_serviceListeners.end());
    }
    // Whether the connection is up; tries no connection.
    bool isOpen() { return m_transport != nullptr && m_transport->isOpen(); }

    // Whether a call of the method is on the wire.
    bool isCallClosurePending(const char* method) {
        if (m_transport == nullptr || !m_transport->isOpen()) {
            return false;
        }
        if (!m_thread.isCurrent()) {
            detail::fail(
                std::string("armi::Proxy::isCallClosurePending() called in wrong thread, method=") + method,
                "armi::Proxy::isCallClosurePending() called in wrong thread");
        }
        return m_closures.find(m_methodPrefix + method) != m_closures.end();
    }

protected:
    // Sends or queues one call of the bare method name; closure is the caller's
    // completion, or ClosureOneWay() for a one-way method.
    template <class Closure, class... Args>
    void sendMethodCall(const char* method, Closure&& closure, const Args&... args) {
        if (m_transport == nullptr) {
            OSW_debugError("armi::Proxy::sendMethodCall(): call %s on proxy with deleted transport", method);
            throw std::runtime_error(
                "armi::Proxy::sendMethodCall(): call method on proxy with deleted transport");
        }
        if (!m_transport->isOpen()) {
            detail::fail<std::runtime_error>(
                std::string("armi::Proxy: ") + method + " called but transport to service not opened",
                "armi::Proxy: transport to service not opened");
        }
        if (!m_thread.isCurrent()) {
            detail::fail(std::string("armi::Proxy::sendMethodCall(): ") + method + " called in wrong thread",
                         "armi::Proxy::sendMethodCall() called in wrong thread");
        }
        // Name and message live in buffers that keep their capacity from call to call.
        std::string& fullName = m_callName;
        fullName.assign(m_methodPrefix).append(method);
        std::string& message = detail::buildMethodCall<cereal::BinaryOutputArchive>(fullName, args...);
        if constexpr (std::is_same<std::decay_t<Closure>, ClosureOneWay>::value) {
            MessageReader::writeMessageWithHeader(*m_transport, message);
        } else {
            if (m_closures.find(fullName) == m_closures.end()) {
                MessageReader::writeMessageWithHeader(*m_transport, message);
                enqueueClosure(fullName, makeResultClosure(std::forward<Closure>(closure)));
                return;
            }
            if (CallQueueLimit == 1 || !m_queue.canEnqueue(fullName)) {
                detail::fail<CallQueueFull>(
                    std::string("armi::Proxy: ") + method + " call queueing limit exceeded",
                    "armi::Proxy: method call queueing limit exceeded");
            }
            m_queue.enqueueMethodCall(
                fullName, {message, makeResultClosure(std::forward<Closure>(closure)), ++m_sequence});
        }
    }

    Transport* transport() const { return m_transport; }

    void onDisconnected(Transport& t) override {
        (void)t;
        dispatchConnectionError(connectionAborted());
    }

    void onConnectionError(Transport& t, const ErrorCode& ec) override {
        (void)t;
        dispatchConnectionError(ec);
    }

    void onDelete(Transport& t) override {
        OSW_ASSERT(t.isOpen() == false);
        m_transport = nullptr;
    }

    uint32_t onIncomingData(Transport& t, uint32_t available) override {
        return m_reader.handleIncomingData(t, available);
    }

private:
    struct Pending {
        uint64_t sequence = 0;
        detail::ResultClosure closure;
    };

    // Wraps the caller's completion into a closure that decodes the reply.
    template <class F>
    static detail::ResultClosure makeResultClosure(F&& completion) {
        using Traits = detail::CompletionTraits<std::decay_t<F>>;
        static_assert(Traits::IsCompletion, "a completion is a std::function taking (result, error code)");
        return [done = std::forward<F>(completion)](ResultArchive& ar) {
            ErrorCode ec;
            if constexpr (Traits::HasResult) {
                typename Traits::Result result{};
                try {
                    ar(ec);
                    if (!ec) {
                        ar(result);
                    }
                } catch (const cereal::Exception& e) {
                    done(typename Traits::Result{}, wireError(EPROTO));
                    throw ProtocolError(std::string("armi::Proxy: undecodable reply: ") + e.what());
                }
                done(result, ec);
            } else {
                try {
                    ar(ec);
                } catch (const cereal::Exception& e) {
                    done(wireError(EPROTO));
                    throw ProtocolError(std::string("armi::Proxy: undecodable reply: ") + e.what());
                }
                done(ec);
            }
        };
    }

    void enqueueClosure(const std::string& fullName, detail::ResultClosure closure) {
        m_closures.insert(fullName, Pending{++m_sequence, std::move(closure)});
    }

    void handleMessage(Transport& t, const std::string& body) {
        OSW_ASSERT(m_transport == &t);
        if (!m_thread.isCurrent()) {
            detail::fail("armi::Proxy::messageHandler called in wrong thread, msg " + body,
                         "armi::Proxy::messageHandler called in wrong thread");
        }
        detail::MessageInput in(body);
        std::string& name = m_replyName;
        try {
            in.readMethodName(name);
        } catch (const cereal::Exception& e) {
            throw ProtocolError(std::string("armi::Proxy: unreadable message name: ") + e.what());
        }
        if (name == m_broadcastName) {
            dispatchEvent(in.archive());
        } else {
            dispatchResult(name, in.archive());
        }
    }

    void dispatchEvent(ResultArchive& ar) {
        ErrorCode ec;
        typename Events::Wire wire{};
        try {
            ar(ec);
            if (!ec) {
                ar(wire);
            }
        } catch (const cereal::Exception& e) {
            throw ProtocolError(std::string("armi::Proxy: undecodable event: ") + e.what());
        }
        if (ec) {
            throw ProtocolError("armi::Proxy: event with error value " + std::to_string(ec.value()));
        }
        const EventType* event = Events::fromWire(wire);
        if (event == nullptr) {
            detail::fail<std::runtime_error>("armi::Proxy: empty event received");
        }
        // A listener may add or remove listeners (itself too) while it is called: the ones
        // listed now are called unless removed meanwhile.
        const std::vector<ServiceListener*> listeners = m_serviceListeners;
        for (ServiceListener* listener : listeners) {
            if (std::find(m_serviceListeners.begin(), m_serviceListeners.end(), listener) !=
                m_serviceListeners.end()) {
                listener->onServiceEvent(*event);
            }
        }
    }

    // The next waiting call of the method goes out before the completion runs.
    void dispatchResult(const std::string& name, ResultArchive& ar) {
        auto it = m_closures.find(name);
        if (it == m_closures.end()) {
            detail::fail<std::runtime_error>(
                "armi::Proxy::dispatchResult: closure not found for " + name,
                "armi::Proxy::dispatchResult: no closure found for method result");
        }
        detail::ResultClosure closure = std::move(it->value.closure);
        m_closures.free(it);
        if (m_queue.hasQueued(name)) {
            detail::DeferredCall next = m_queue.dequeueMethodCall(name);
            MessageReader::writeMessageWithHeader(*m_transport, next.message);
            m_closures.insert(name, Pending{next.sequence, std::move(next.closure)});
        }
        closure(ar);
    }

    // Completes the calls on the wire, then the waiting ones, each in call order, with
    // the error; none of them is sent later. Completions may call again meanwhile.
    void dispatchConnectionError(const ErrorCode& ec) {
        std::vector<Pending> lost;
        for (auto it = m_closures.begin(); it != m_closures.end(); ++it) {
            if (!it->key.empty()) {
                lost.push_back(std::move(it->value));
                m_closures.free(it);
            }
        }
        std::sort(lost.begin(), lost.end(),
                  [](const Pending& a, const Pending& b) { return a.sequence < b.sequence; });
        for (detail::DeferredCall& call : m_queue.takeAll()) {
            lost.push_back(Pending{call.sequence, std::move(call.closure)});
        }
        if (lost.empty()) {
            return;
        }
        uint32_t value = static_cast<uint32_t>(ec.value());
        const std::string bytes{static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                                static_cast<char>((value >> 16) & 0xff),
                                static_cast<char>((value >> 24) & 0xff)};
        for (Pending& pending : lost) {
            detail::MessageInput in(bytes);
            pending.closure(in.archive());
        }
    }

    std::string m_broadcastName;
    std::string m_methodPrefix;
    std::vector<ServiceListener*> m_serviceListeners;
    Transport* m_transport;
    MessageReader m_reader;
    detail::ProxyCallQueue<CallQueueLimit - 1> m_queue;
    SimpleMap<std::string, Pending> m_closures;
    detail::ThreadOwner m_thread;
    uint64_t m_sequence = 0;
    // Scratch texts of the call being sent and of the message being read.
    std::string m_callName;
    std::string m_replyName;
};

}  // namespace tarn::armi
