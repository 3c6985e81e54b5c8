#pragma once

// A scripted fake of any armi interface, served on the interface's socket (or any path).
// It speaks the wire only, so it needs no implementation of the interface: it records
// every call, answers each method as scripted (a value, an error, later, or never) and
// broadcasts events. Methods without a script are recorded and never answered, which is
// also right for one-way methods.
//
//     testkit::LoopThread loop;                                    // the peer's own loop
//     testkit::FakeService<tarn::vigilux::VigiluxInterface> vigilux(loop);
//     vigilux.on("registerProgram").reply(int32_t(0));
//     vigilux.on("notifyProgramAlive").reply(int32_t(0));
//     ... run the code under test ...
//     vigilux.waitFor("notifyProgramAlive", 2);                     // or testkit::runUntil
//     auto [name, pid] = vigilux.calls("notifyProgramAlive")[0].args<std::string, int32_t>();
//     vigilux.broadcast(tarn::vigilux::VigiluxInterface::AllProgramsRegistered);
//
// A fake may also run on the loop of the code under test (FakeService(io)); it is then
// used from that loop's thread only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarn/armi/Acceptor.h"
#include "tarn/armi/EventTraits.h"
#include "tarn/armi/Flavour.h"
#include "tarn/armi/MessageReader.h"
#include "tarn/armi/Serialization.h"
#include "tarn/armi/Transport.h"
#include "testing/LoopThread.h"

namespace testkit {

// One received call.
struct FakeCall {
    std::string method;   // short name, "registerProgram"
    std::string body;     // the message body: full name, then the arguments
    uint64_t client = 0;  // 1 for the first client that connected, and so on

    // The arguments decoded as the given wire types; throws when they do not fit.
    template <class... A>
    std::tuple<A...> args() const {
        tarn::armi::detail::MessageInput in(body);
        in.readMethodName();
        std::tuple<A...> values;
        std::apply([&](auto&... v) { (in.archive()(v), ...); }, values);
        return values;
    }
    template <class A>
    A arg() const {
        return std::get<0>(args<A>());
    }
};

// What a call is answered with: an error value, or error 0 with or without a result.
class FakeReply {
public:
    template <class R>
    static FakeReply value(R result) {
        FakeReply reply;
        reply.m_write = [result](cereal::BinaryOutputArchive& ar) { ar(result); };
        return reply;
    }
    static FakeReply done() { return FakeReply(); }
    static FakeReply error(int value) {
        FakeReply reply;
        reply.m_error = value;
        return reply;
    }
    // The reply message (length placeholder first) for the full method name.
    std::string encode(const std::string& fullName) const;

private:
    int m_error = 0;
    std::function<void(cereal::BinaryOutputArchive&)> m_write;
};

class FakeServiceCore : private tarn::armi::Acceptor::Listener, private tarn::armi::Transport::Listener {
public:
    using Answer = std::function<FakeReply(const FakeCall&)>;

    // The script of one method. Setters return the rule for chaining.
    class Rule {
    public:
        Rule& reply(const FakeReply& reply);
        template <class R>
        Rule& reply(R result) {
            return reply(FakeReply::value(std::move(result)));
        }
        Rule& replyDone() { return reply(FakeReply::done()); }
        Rule& replyError(int value) { return reply(FakeReply::error(value)); }
        // The reply made from the call itself.
        Rule& answer(Answer answer);
        // Answered this long after the call arrived.
        Rule& after(std::chrono::milliseconds delay);
        // Held without answer; release() answers held calls.
        Rule& never();
        // Used for the next call only; the method's other rules follow.
        Rule& once();

    private:
        friend class FakeServiceCore;
        explicit Rule(std::mutex& mutex) : m_mutex(&mutex) {}
        std::mutex* m_mutex;
        Answer m_answer;
        std::chrono::milliseconds m_delay{0};
        bool m_never = false;
        bool m_once = false;
    };

    FakeServiceCore(LoopThread& loop, std::string interfaceName, const std::string& path);
    FakeServiceCore(tarn::armi::IoService& io, std::string interfaceName, const std::string& path);
    ~FakeServiceCore() override;
    FakeServiceCore(const FakeServiceCore&) = delete;
    FakeServiceCore& operator=(const FakeServiceCore&) = delete;

    // A new rule for the method, after its earlier ones: the first "once" rule in line
    // answers the next call, else the last lasting rule.
    Rule& on(const std::string& method);
    // Drops every rule of the method (its calls are then only recorded).
    void clearRules(const std::string& method);

    std::vector<FakeCall> calls() const;
    std::vector<FakeCall> calls(const std::string& method) const;
    std::vector<std::string> callNames() const;
    size_t count(const std::string& method) const;
    void clearCalls();
    // Blocks until the method was called count times in all, or the time-out passed.
    bool waitFor(const std::string& method, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Answers the oldest held call of the method; false when none is held.
    bool release(const std::string& method, const FakeReply& reply);
    // Gated: every call is recorded and then waits, untouched by the rules, until pass() lets it
    // go on to them as if it had just arrived. A test acts between a call and its answer so.
    void setGated(bool gated);
    // The call waiting at the gate at that place (0: the oldest) goes on to its rules; false when
    // none waits there.
    bool pass(std::size_t place = 0);
    // The call waiting at the gate at that place is answered with reply, its rules left aside.
    bool answerGated(std::size_t place, const FakeReply& reply);
    // The calls waiting at the gate, oldest first.
    std::vector<FakeCall> gated() const;
    size_t clientCount() const;
    bool waitForClients(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Blocks until no client is connected any more, or the time-out passed.
    bool waitForNoClients(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Sends the last broadcast once more, as a peer that repeats itself (nothing before the first).
    void broadcastAgain();
    // Closes every client connection (as a crashing service would).
    void disconnectAll();
    // Stops listening (the socket file goes) and closes the clients.
    void stop();

protected:
    // Opens the acceptor. The most derived constructor calls it: from then on the loop calls
    // into this object.
    void listen();
    // Closes the acceptor and the clients on the loop; again harmless. The most derived
    // destructor calls it: the loop may still call into this object until then.
    void shutDown();
    // Sends a built message (length placeholder first) to every client.
    void broadcastMessage(std::string message);
    const std::string& broadcastName() const { return m_broadcastName; }

private:
    struct Client {
        std::shared_ptr<tarn::armi::Transport> transport;
        std::unique_ptr<tarn::armi::MessageReader> reader;
        uint64_t id = 0;
    };
    struct Held {
        std::string fullName;
        uint64_t client = 0;
    };

    void exec(const std::function<void()>& fn) const;
    void onClientAccepted(std::shared_ptr<tarn::armi::Transport> transport) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;
    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    void onDisconnected(tarn::armi::Transport& t) override;
    uint32_t onIncomingData(tarn::armi::Transport& t, uint32_t available) override;
    void onMessage(tarn::armi::Transport& t, const std::string& body);
    // The call's rules: its answer, now, later or never.
    void apply(const FakeCall& call, const std::string& fullName);
    void send(uint64_t client, std::string message);
    void closeAll();
    bool takeGated(std::size_t place, std::pair<FakeCall, std::string>& out);

    LoopThread* m_loop;
    tarn::armi::IoService& m_io;
    std::string m_prefix;
    std::string m_broadcastName;
    std::unique_ptr<tarn::armi::Acceptor> m_acceptor;
    std::map<tarn::armi::Transport*, Client> m_clients;                  // loop thread only
    std::string m_lastBroadcast;                                         // loop thread only
    std::vector<std::weak_ptr<tarn::armi::net::steady_timer>> m_timers;  // delayed replies
    uint64_t m_lastClient = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::deque<std::unique_ptr<Rule>>> m_rules;
    std::vector<FakeCall> m_calls;
    std::deque<Held> m_held;
    bool m_gated = false;
    std::deque<std::pair<FakeCall, std::string>> m_gate;  // with the full method name
    size_t m_clientCount = 0;
};

// The fake of interface I, on I::socketPath unless a path is given; broadcasts I's events.
template <class I>
class FakeService : public FakeServiceCore {
    using Events = tarn::armi::detail::EventTraits<I>;

public:
    template <class J = I, class = decltype(J::socketPath)>
    explicit FakeService(LoopThread& loop) : FakeService(loop, J::socketPath) {}
    FakeService(LoopThread& loop, const char* path) : FakeServiceCore(loop, I::interfaceName, path) {
        listen();
    }
    template <class J = I, class = decltype(J::socketPath)>
    explicit FakeService(tarn::armi::IoService& io) : FakeService(io, J::socketPath) {}
    FakeService(tarn::armi::IoService& io, const char* path) : FakeServiceCore(io, I::interfaceName, path) {
        listen();
    }
    ~FakeService() override { shutDown(); }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // To every connected client, as the real service broadcasts.
    void broadcast(const typename Events::Listened& event) {
        broadcastMessage(tarn::armi::detail::serializeResult(broadcastName(), Events::toWire(event),
                                                             tarn::armi::ErrorCode()));
    }
};

}  // namespace testkit
