/*
 * Serves calls from many clients on one thread: start() records the calling thread and opens the
 * acceptor, and calls, replies and events are refused on another thread. Incoming bytes pass
 * through the client's own MessageReader to handleMessage, which reads the method name, and on to
 * dispatchMethod, which invokes the dictionary entry with the rest as arguments. A two-way call
 * first takes a slot in m_pending, and its answer, matched by call id or by method name, releases
 * that slot. Events bypass this table.
 */
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "debug/OSW_debug.h"
#include "tarn/armi/Acceptor.h"
#include "tarn/armi/EventTraits.h"
#include "tarn/armi/Flavour.h"
#include "tarn/armi/MessageReader.h"
#include "tarn/armi/MethodDictionary.h"
#include "tarn/armi/Serialization.h"
#include "tarn/armi/SimpleMap.h"
#include "tarn/armi/ThreadOwner.h"
#include "tarn/armi/Transport.h"

namespace tarn::armi {

// The serving side of an interface I on one acceptor. The implementation derives from
// it, implements I's methods, registers them (registerMethod) and calls start(). A
// client that sends what cannot be served (a broken frame, an unknown method,
// undecodable arguments) loses its connection; the others are served on.
template <class I>
class Service : public I, public Transport::Listener, public Acceptor::Listener, private detail::ReplySink {
    using Events = detail::EventTraits<I>;

public:
    using EventType = typename Events::Listened;

    explicit Service(Acceptor& acceptor)
        : m_broadcastName(std::string(I::interfaceName) + "::broadcastEvent"),
          m_acceptor(&acceptor),
          m_pending(8) {
        m_acceptor->m_listener = this;
    }

    // The acceptor is closed while this object is still its listener; the pointer is cleared
    // afterwards because the acceptor is not owned and may live on. If it was deleted first,
    // m_acceptor is null and only the clients remain.
    ~Service() override {
        if (m_acceptor != nullptr) {
            if (m_acceptor->isOpen()) {
                m_acceptor->close();
            }
            m_acceptor->m_listener = nullptr;
        }
        closeAllClients();
    }

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool start() {
        if (m_acceptor == nullptr) {
            detail::fail<std::runtime_error>(
                "armi::Service::start: cannot start service with deleted acceptor");
        }
        if (m_acceptor->isOpen()) {
            return true;
        }
        // Ownership is taken before opening, so that a call arriving as soon as the acceptor is
        // open already passes the thread check.
        m_thread.takeCurrent();
        m_acceptor->open();
        return m_acceptor->isOpen();
    }

    void stop() {
        if (m_acceptor == nullptr || !m_acceptor->isOpen()) {
            return;
        }
        if (!m_thread.isCurrent()) {
            detail::fail("armi::Service::stop called in wrong thread");
        }
        m_acceptor->close();
        closeAllClients();
    }

    std::string makeFullyQualifiedName(const char* method) const {
        return std::string(I::interfaceName) + "::" + method;
    }

    // Registers (or replaces) a method. A member whose last parameter is a completion
    // is two-way; any other is one-way and never answered.
    template <class... P>
    void registerMethod(const std::string& fullName, void (I::*member)(P...),
                        BusyScope busyScope = BusyScope::kPerClient) {
        m_dictionary.registerMethod(fullName, member, busyScope, this);
    }

    // Sends the event to every connected client.
    void broadcastEvent(const EventType& event) {
        if (m_clients.empty()) {
            return;
        }
        broadcastInternal(Events::toWire(event));
    }

    // Sends the event to this client alone (one just accepted, say).
    void sendEvent(Transport& client, const EventType& event) {
        broadcastInternal(Events::toWire(event), &client);
    }

    // Whether a client still has written bytes (an event, a reply) waiting for its socket.
    bool hasPendingOutput() const {
        for (const auto& client : m_clients) {
            if (client.second.transport->hasPendingOutput()) {
                return true;
            }
        }
        return false;
    }

    // Answers the one pending call of the member's method, whichever client made it.
    template <class M, class R>
    void sendResultOfMethod(M member, const R& result, const ErrorCode& ec) {
        std::string name = nameOfMember(member);
        // The message lives in the thread's buffer, so it must be sent before another one is
        // built.
        std::string& message = detail::replyOrError(
            name, [&]() -> std::string& { return detail::buildResult(name, result, ec); });
        sendResultOfName(name, message);
    }
    template <class M>
    void sendResultOfMethod(M member, const ErrorCode& ec) {
        std::string name = nameOfMember(member);
        sendResultOfName(name, detail::buildResult(name, ec));
    }

protected:
    void onClientAccepted(std::shared_ptr<Transport> transport) override {
        // Listener and state are in place before open(), since bytes reported for a transport
        // without state make onIncomingData throw.
        transport->m_listener = static_cast<Transport::Listener*>(this);
        ClientState& client = m_clients[transport.get()];
        client.transport = transport;
        // Counting starts at 1, which leaves 0 free to mark a pending call whose client has gone.
        client.id = ++m_lastClientId;
        client.reader = std::make_unique<MessageReader>(
            [this](Transport& t, const std::string& body) { handleMessage(t, body); });
        transport->open();
    }

    uint32_t onIncomingData(Transport& t, uint32_t available) override {
        auto it = m_clients.find(&t);
        if (it == m_clients.end()) {
            detail::fail<std::runtime_error>(
                "armi::Service::onIncomingData: client state not found for transport");
        }
        return it->second.reader->handleIncomingData(t, available);
    }

    // The client's pending calls no longer count as in progress; their results are dropped.
    void onDisconnected(Transport& t) override {
        t.m_listener = nullptr;
        auto it = m_clients.find(&t);
        if (it == m_clients.end()) {
            return;
        }
        uint64_t id = it->second.id;
        m_clients.erase(it);
        // The slots stay, stripped of client and transport, so that a late answer still finds its
        // call and is discarded by deliver instead of failing as already delivered.
        for (auto& slot : m_pending) {
            if (!slot.key.empty() && slot.value.clientId == id) {
                std::fprintf(stderr, "client disconnected while pending call %s\n", slot.key.c_str());
                slot.value.clientId = 0;
                slot.value.transport = nullptr;
            }
        }
    }

    void onDelete(Transport& t) override { OSW_ASSERT(m_clients.find(&t) == m_clients.end()); }

    void onDelete(Acceptor& a) override {
        (void)a;
        m_acceptor = nullptr;
    }

private:
    struct ClientState {
        std::shared_ptr<Transport> transport;
        std::unique_ptr<MessageReader> reader;
        uint64_t id = 0;
    };

    // One call in progress; clientId 0 once its client is gone.
    struct PendingCall {
        uint64_t clientId = 0;
        uint64_t callId = 0;
        Transport* transport = nullptr;
    };
    using PendingTable = SimpleMap<std::string, PendingCall, true>;

    void handleMessage(Transport& t, const std::string& body) {
        auto it = m_clients.find(&t);
        OSW_ASSERT(it != m_clients.end());
        detail::MessageInput in(body);
        std::string& name = m_callName;
        try {
            in.readMethodName(name);
        } catch (const std::exception& e) {
            throw ProtocolError(std::string("armi::Service: unreadable method name: ") + e.what());
        }
        dispatchMethod(it->second, name, in.archive());
    }

    void dispatchMethod(ClientState& client, const std::string& calledName, BoundedInputArchive& ar) {
        if (!m_thread.isCurrent()) {
            detail::fail("armi::Service::dispatchMethod for " + calledName + " called in wrong thread",
                         "armi::Service::dispatchMethod called in wrong thread");
        }
        const detail::MethodDictEntry<I>* entry = nullptr;
        try {
            entry = &m_dictionary.find(calledName);
        } catch (const std::logic_error& e) {
            throw ProtocolError(e.what());
        }
        // From here on the dictionary's copy of the name, which no later message overwrites.
        const std::string& name = entry->fullName;
        if (entry->oneWay) {
            // Call id 0 means that no answer is due; ids of two-way calls start at 1.
            invoke(*entry, ar, 0);
            return;
        }
        if (isBusy(name, client.id, entry->busyScope)) {
            MessageReader::writeMessageWithHeader(*client.transport,
                                                  detail::buildResult(name, operationInProgress()));
            return;
        }
        uint64_t callId = ++m_lastCallId;
        // The slot must exist before the method runs, because an implementation may answer before
        // it returns, and sendReply looks the call up by this id.
        m_pending.insert(name, PendingCall{client.id, callId, client.transport.get()});
        try {
            invoke(*entry, ar, callId);
        } catch (const ProtocolError&) {
            // The call will get no answer, so its slot is released; left in place it would keep
            // the method busy for this client.
            freeCall(callId);
            throw;
        }
    }

    // ProtocolError passes through unchanged because dispatchMethod tells it apart to free the
    // slot; other standard exceptions become a runtime_error that names the method.
    void invoke(const detail::MethodDictEntry<I>& entry, BoundedInputArchive& ar, uint64_t callId) {
        try {
            entry.invoker(*this, ar, entry, callId);
        } catch (const ProtocolError&) {
            throw;
        } catch (const std::exception& e) {
            detail::fail<std::runtime_error>("armi::Service::dispatchMethod: failed to call method " +
                                             entry.fullName + ": " + e.what());
        }
    }

    // Calls of departed clients do not count. If client 1 has a call of a method pending and
    // client 2 calls it too, kPerClient compares 1 with 2 and lets it run, while kAllClients
    // reports busy; a second call from client 1 is busy under both.
    bool isBusy(const std::string& name, uint64_t clientId, BusyScope scope) {
        auto it = m_pending.findIf([&](const typename PendingTable::Slot& s) {
            return s.key == name && s.value.clientId != 0 &&
                   (scope == BusyScope::kAllClients || s.value.clientId == clientId);
        });
        return it != m_pending.end();
    }

    void freeCall(uint64_t callId) {
        auto it =
            m_pending.findIf([&](const typename PendingTable::Slot& s) { return s.value.callId == callId; });
        if (it != m_pending.end()) {
            m_pending.free(it);
        }
    }

    // Matches by call id, not by name, so calls of one method from several clients are answered
    // separately and in whatever order they finish. A second answer to the same call finds no
    // slot, and deliver throws.
    void sendReply(const std::string& name, uint64_t callId, std::string& message) override {
        if (!m_thread.isCurrent()) {
            detail::fail("armi::Service::sendResult for " + name + " called in wrong thread",
                         "armi::Service::sendResult called in wrong thread");
        }
        auto it =
            m_pending.findIf([&](const typename PendingTable::Slot& s) { return s.value.callId == callId; });
        deliver(name, it, message);
    }

    // There is no call id here, so the name must lead to a single waiting client. With clients 1
    // and 2 both waiting, and 1 found first, the second search finds 2 and the function throws;
    // both slots are kept, so sendReply can still answer each by its id.
    void sendResultOfName(const std::string& name, std::string& message) {
        if (!m_thread.isCurrent()) {
            detail::fail("armi::Service::sendResultOfMethod called in wrong thread for " + name,
                         "armi::Service::sendResultOfMethod called in wrong thread");
        }
        auto live = m_pending.findIf(
            [&](const typename PendingTable::Slot& s) { return s.key == name && s.value.clientId != 0; });
        // With one client connected, no second live client id can exist, since a departed client's
        // slots carry 0, so the search is skipped.
        if (live != m_pending.end() && m_clients.size() > 1) {
            uint64_t first = live->value.clientId;
            auto other = m_pending.findIf([&](const typename PendingTable::Slot& s) {
                return s.key == name && s.value.clientId != 0 && s.value.clientId != first;
            });
            if (other != m_pending.end()) {
                detail::fail<std::runtime_error>("armi::Service::sendResult: " + name +
                                                 " call pending for multiple clients is not allowed");
            }
        }
        // Without a live call, a slot of a departed client is taken instead, so that deliver can
        // discard the result and free it; with neither, deliver throws.
        deliver(name, live != m_pending.end() ? live : m_pending.find(name), message);
    }

    // Ends a call: its slot is freed whether the message was written or dropped. The message is
    // not const because its first 4 bytes are filled in on sending.
    void deliver(const std::string& name, typename PendingTable::iterator slot, std::string& message) {
        if (slot == m_pending.end()) {
            detail::fail<std::runtime_error>(
                "armi::Service::sendResult: method results already delivered for " + name);
        }
        if (slot->value.clientId != 0) {
            MessageReader::writeMessageWithHeader(*slot->value.transport, message);
        } else {
            OSW_debugError("armi::Service::sendResult: can't send result for %s to disconnected client",
                           name.c_str());
        }
        m_pending.free(slot);
    }

    template <class M>
    std::string nameOfMember(M member) {
        std::string name = m_dictionary.nameOf(member);
        if (name.empty()) {
            throw std::logic_error("method name could not be found");
        }
        return name;
    }

    // To every client, or to the one given.
    void broadcastInternal(const typename Events::Wire& value, Transport* only = nullptr) {
        if (!m_thread.isCurrent()) {
            detail::fail("armi::Service::broadcastInternal called in wrong thread");
        }
        // One message serves all recipients; refilling its length bytes for the next client gives
        // the same value. ErrorCode() holds no error, so the value is included.
        std::string& message = detail::buildResult(m_broadcastName, value, ErrorCode());
        for (auto& client : m_clients) {
            if (only == nullptr || client.first == only) {
                MessageReader::writeMessageWithHeader(*client.second.transport, message);
            }
        }
    }

    // Starts again from begin() each round, because close() may itself report the end and erase
    // the entry; the direct onDisconnected call then finds nothing and returns. Either way the
    // entry is gone, so the loop ends.
    void closeAllClients() {
        while (!m_clients.empty()) {
            std::shared_ptr<Transport> transport = m_clients.begin()->second.transport;
            transport->close();
            // A transport that did not report its end is dropped all the same.
            onDisconnected(*transport);
        }
    }

    detail::ArmiMethodDictionary<I> m_dictionary;
    std::string m_broadcastName;
    Acceptor* m_acceptor;
    std::map<Transport*, ClientState> m_clients;
    // May hold several slots with the same name, for instance when two clients wait on one method,
    // besides those of departed clients.
    PendingTable m_pending;
    detail::ThreadOwner m_thread;
    // Both counters are raised before use, so the first id handed out is 1.
    uint64_t m_lastClientId = 0;
    uint64_t m_lastCallId = 0;
    // Scratch text of the method name being read.
    std::string m_callName;
};

}  // namespace tarn::armi
