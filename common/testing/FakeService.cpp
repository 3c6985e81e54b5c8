/*
 * Plays the server end of a local-socket RPC service in tests: it logs incoming calls and answers
 * them by rules set per method. Data passes from onIncomingData through the client's reader to
 * onMessage, which parks the call in the gate or hands it to apply, where a rule decides whether
 * the reply is sent, delayed or held back. Connections, timers and the last broadcast have no lock
 * and belong to the thread that runs the io service, reached through exec. Rules, the call log,
 * held and gated calls and the client count are shared with test threads under one mutex.
 */
#include "testing/FakeService.h"

#include <algorithm>
#include <future>

#include "debug/OSW_debug.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"

namespace testkit {

using tarn::armi::ErrorCode;
using tarn::armi::Transport;

std::string FakeReply::encode(const std::string& fullName) const {
    std::ostringstream& os = tarn::armi::detail::initSerializationStream();
    {
        cereal::BinaryOutputArchive ar(os);
        ErrorCode ec = tarn::armi::wireError(m_error);
        ar(fullName, ec);
        // The body follows only when the code signals no error, so a reply given both an error and
        // a body sends the error alone.
        if (!ec && m_write) {
            m_write(ar);
        }
    }
    return os.str();
}

FakeServiceCore::Rule& FakeServiceCore::Rule::reply(const FakeReply& reply) {
    return answer([reply](const FakeCall&) { return reply; });
}

FakeServiceCore::Rule& FakeServiceCore::Rule::answer(Answer answer) {
    // The rule is in its list from on() onwards, so a call may read it while the test is still
    // setting it up; hence the lock in each setter.
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_answer = std::move(answer);
    m_never = false;
    return *this;
}

FakeServiceCore::Rule& FakeServiceCore::Rule::after(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_delay = delay;
    return *this;
}

FakeServiceCore::Rule& FakeServiceCore::Rule::never() {
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_never = true;
    // Without an answer apply sends nothing, and m_never makes it keep the call for release(). A
    // later answer() undoes both.
    m_answer = nullptr;
    return *this;
}

FakeServiceCore::Rule& FakeServiceCore::Rule::once() {
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_once = true;
    return *this;
}

FakeServiceCore::FakeServiceCore(LoopThread& loop, std::string interfaceName, const std::string& path)
    : m_loop(&loop),
      m_io(loop.io()),
      m_prefix(interfaceName + "::"),
      m_broadcastName(m_prefix + "broadcastEvent") {
    exec([&] {
        m_acceptor = std::make_unique<tarn::armi::AsioLocalSocketAcceptor>(m_io, path);
        m_acceptor->m_listener = this;
    });
}

FakeServiceCore::FakeServiceCore(tarn::armi::IoService& io, std::string interfaceName,
                                 const std::string& path)
    : m_loop(nullptr),
      m_io(io),
      m_prefix(interfaceName + "::"),
      m_broadcastName(m_prefix + "broadcastEvent") {
    m_acceptor = std::make_unique<tarn::armi::AsioLocalSocketAcceptor>(m_io, path);
    m_acceptor->m_listener = this;
}

void FakeServiceCore::listen() {
    exec([this] { m_acceptor->open(); });
}

FakeServiceCore::~FakeServiceCore() {
    shutDown();
}

void FakeServiceCore::shutDown() {
    exec([this] {
        // The destructor runs this again after an explicit shutDown() and finds nothing left to
        // close. A LoopThread given to the constructor must still exist then, as exec calls it.
        closeAll();
        m_acceptor.reset();
    });
}

void FakeServiceCore::exec(const std::function<void()>& fn) const {
    // Without a loop the work runs in the caller's thread, which must then be the one that runs
    // the io service, or the unlocked client map is raced. Callers capture locals by reference and
    // read results afterwards, so call() has to return only once fn is done.
    if (m_loop != nullptr) {
        m_loop->call(fn);
    } else {
        fn();
    }
}

FakeServiceCore::Rule& FakeServiceCore::on(const std::string& method) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& rules = m_rules[method];
    // Held by pointer so that the reference handed out stays valid when the vector grows.
    rules.push_back(std::unique_ptr<Rule>(new Rule(m_mutex)));
    return *rules.back();
}

void FakeServiceCore::clearRules(const std::string& method) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.erase(method);
}

std::vector<FakeCall> FakeServiceCore::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<FakeCall> FakeServiceCore::calls(const std::string& method) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<FakeCall> out;
    std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(out),
                 [&](const FakeCall& c) { return c.method == method; });
    return out;
}

std::vector<std::string> FakeServiceCore::callNames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const FakeCall& c : m_calls) {
        out.push_back(c.method);
    }
    return out;
}

size_t FakeServiceCore::count(const std::string& method) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::count_if(m_calls.begin(), m_calls.end(),
                         [&](const FakeCall& c) { return c.method == method; });
}

void FakeServiceCore::clearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

bool FakeServiceCore::waitFor(const std::string& method, size_t wanted,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts the whole log since the last clearCalls(), not just new calls: with two already
    // logged, wanted = 3 waits for one more and wanted = 2 returns at once.
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(m_calls.begin(), m_calls.end(), [&](const FakeCall& c) {
                   return c.method == method;
               })) >= wanted;
    });
}

bool FakeServiceCore::release(const std::string& method, const FakeReply& reply) {
    bool found = false;
    exec([&] {
        Held held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Calls are held in order of arrival, so this finds the oldest one for the method.
            auto it = std::find_if(m_held.begin(), m_held.end(),
                                   [&](const Held& h) { return h.fullName == m_prefix + method; });
            if (it == m_held.end()) {
                return;
            }
            held = *it;
            m_held.erase(it);
        }
        found = true;
        send(held.client, reply.encode(held.fullName));
    });
    return found;
}

void FakeServiceCore::setGated(bool gated) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gated = gated;
}

// Takes the call at `place` off the gate (under the lock); false when there is none.
bool FakeServiceCore::takeGated(std::size_t place, std::pair<FakeCall, std::string>& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (place >= m_gate.size()) {
        return false;
    }
    const auto it = m_gate.begin() + static_cast<long>(place);
    out = std::move(*it);
    // Later calls move up: with a, b and c waiting, taking place 1 removes b and leaves c at place
    // 1.
    m_gate.erase(it);
    return true;
}

bool FakeServiceCore::pass(std::size_t place) {
    bool found = false;
    exec([&] {
        std::pair<FakeCall, std::string> waiting;
        found = takeGated(place, waiting);
        if (found) {
            // The rule is picked now, not on arrival, so rules set while the call waited count.
            // answerGated() bypasses the rules and uses up no once() rule.
            apply(waiting.first, waiting.second);
        }
    });
    return found;
}

bool FakeServiceCore::answerGated(std::size_t place, const FakeReply& reply) {
    bool found = false;
    exec([&] {
        std::pair<FakeCall, std::string> waiting;
        found = takeGated(place, waiting);
        if (found) {
            send(waiting.first.client, reply.encode(waiting.second));
        }
    });
    return found;
}

std::vector<FakeCall> FakeServiceCore::gated() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<FakeCall> out;
    for (const auto& g : m_gate) {
        out.push_back(g.first);
    }
    return out;
}

size_t FakeServiceCore::clientCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clientCount;
}

bool FakeServiceCore::waitForClients(size_t wanted, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_clientCount >= wanted; });
}

bool FakeServiceCore::waitForNoClients(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_clientCount == 0; });
}

void FakeServiceCore::disconnectAll() {
    exec([this] { closeAll(); });
}

void FakeServiceCore::stop() {
    exec([this] {
        // The check lets stop() run before listen() or twice. Unlike shutDown(), the acceptor
        // object is kept.
        if (m_acceptor && m_acceptor->isOpen()) {
            m_acceptor->close();
        }
        closeAll();
    });
}

void FakeServiceCore::broadcastMessage(std::string message) {
    exec([&] {
        // Kept even when no client is connected, so broadcastAgain() can send it to clients that
        // come later.
        m_lastBroadcast = message;
        for (auto& client : m_clients) {
            std::string copy = message;
            tarn::armi::MessageReader::writeMessageWithHeader(*client.second.transport, copy);
        }
    });
}

void FakeServiceCore::broadcastAgain() {
    std::string last;
    exec([&] { last = m_lastBroadcast; });
    if (!last.empty()) {
        broadcastMessage(std::move(last));
    }
}

void FakeServiceCore::closeAll() {
    for (auto& weak : m_timers) {
        if (auto timer = weak.lock()) {
            timer->cancel();
        }
    }
    m_timers.clear();
    while (!m_clients.empty()) {
        std::shared_ptr<Transport> transport = m_clients.begin()->second.transport;
        // With no listener, close() cannot reach onDisconnected, which would change m_clients
        // during this loop. The count, held calls and gate that it would have updated are
        // therefore reset below.
        transport->m_listener = nullptr;
        transport->close();
        m_clients.erase(m_clients.begin());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clientCount = 0;
    m_held.clear();
    m_gate.clear();
    m_changed.notify_all();
}

void FakeServiceCore::onClientAccepted(std::shared_ptr<Transport> transport) {
    transport->m_listener = static_cast<Transport::Listener*>(this);
    Client& client = m_clients[transport.get()];
    client.transport = transport;
    // Replies are addressed by this rising number, not by the transport's address, which a later
    // client could get again; a late reply then never reaches the wrong client.
    client.id = ++m_lastClient;
    client.reader = std::make_unique<tarn::armi::MessageReader>(
        [this](Transport& t, const std::string& body) { onMessage(t, body); });
    // Opened only after the listener and map entry are set, since onIncomingData ignores a
    // transport that it cannot find.
    transport->open();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_clientCount;
    m_changed.notify_all();
}

void FakeServiceCore::onAcceptError(const ErrorCode& ec) {
    OSW_ERROR("fake %s accept error: %s", m_prefix.c_str(), ec.message().c_str());
}

void FakeServiceCore::onConnectionError(Transport& t, const ErrorCode& ec) {
    (void)t;
    OSW_debugOut(0, "fake %s client connection error: %s", m_prefix.c_str(), ec.message().c_str());
}

void FakeServiceCore::onDisconnected(Transport& t) {
    t.m_listener = nullptr;
    auto it = m_clients.find(&t);
    if (it == m_clients.end()) {
        return;
    }
    // Read before the erase, which may release the last reference to the transport.
    uint64_t id = it->second.id;
    m_clients.erase(it);
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_clientCount;
    m_held.erase(std::remove_if(m_held.begin(), m_held.end(), [&](const Held& h) { return h.client == id; }),
                 m_held.end());
    m_gate.erase(
        std::remove_if(m_gate.begin(), m_gate.end(), [&](const auto& g) { return g.first.client == id; }),
        m_gate.end());
    m_changed.notify_all();
}

uint32_t FakeServiceCore::onIncomingData(Transport& t, uint32_t available) {
    auto it = m_clients.find(&t);
    if (it == m_clients.end()) {
        return 0;
    }
    return it->second.reader->handleIncomingData(t, available);
}

void FakeServiceCore::onMessage(Transport& t, const std::string& body) {
    auto client = m_clients.find(&t);
    if (client == m_clients.end()) {
        return;
    }
    FakeCall call;
    std::string fullName;
    {
        tarn::armi::detail::MessageInput in(body);
        fullName = in.readMethodName();
    }
    // For the interface Foo, "Foo::bar" becomes "bar", the name used in on("bar"); "Other::bar"
    // stays whole and does not match that rule. The reply still carries the full name.
    call.method =
        fullName.compare(0, m_prefix.size(), m_prefix) == 0 ? fullName.substr(m_prefix.size()) : fullName;
    call.body = body;
    call.client = client->second.id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_gated) {
            m_calls.push_back(call);
            m_gate.emplace_back(call, fullName);
            m_changed.notify_all();
            return;
        }
    }
    apply(call, fullName);
}

void FakeServiceCore::apply(const FakeCall& call, const std::string& fullName) {
    Answer answer;
    std::chrono::milliseconds delay{0};
    bool hold = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_gated) {
            m_calls.push_back(call);
        }
        auto rules = m_rules.find(call.method);
        if (rules != m_rules.end() && !rules->second.empty()) {
            auto& list = rules->second;
            // The first once() rule wins over the plain ones and is used up; otherwise the newest
            // rule applies. With once A, once B, plain C and plain D, calls get A, B, D, D. A used
            // rule is destroyed, so the reference from on() must not be used afterwards.
            auto chosen = std::find_if(list.begin(), list.end(), [](const auto& r) { return r->m_once; });
            std::unique_ptr<Rule> used;
            const Rule* rule = nullptr;
            if (chosen != list.end()) {
                used = std::move(*chosen);
                list.erase(chosen);
                rule = used.get();
            } else {
                rule = list.back().get();
            }
            // Copied out, as the rule may be destroyed or changed once the lock is released.
            answer = rule->m_answer;
            delay = rule->m_delay;
            hold = rule->m_never;
        }
        if (hold) {
            m_held.push_back(Held{fullName, call.client});
        }
        m_changed.notify_all();
    }
    // A call without a rule ends here too: it is logged but gets no reply, and release() cannot
    // find it because it was not held.
    if (!answer) {
        return;
    }
    // Runs without the lock, so an answer may itself call count() or on(), which take the same
    // non-recursive mutex. It runs before the delay, which postpones only the sending.
    std::string message = answer(call).encode(fullName);
    if (delay.count() <= 0) {
        send(call.client, std::move(message));
        return;
    }
    // The handler's own copy keeps the timer alive; m_timers holds weak references, so finished
    // timers expire and are swept out here.
    auto timer = std::make_shared<tarn::armi::net::steady_timer>(m_io, delay);
    m_timers.erase(
        std::remove_if(m_timers.begin(), m_timers.end(), [](const auto& w) { return w.expired(); }),
        m_timers.end());
    m_timers.push_back(timer);
    uint64_t id = call.client;
    timer->async_wait([this, timer, id, message](const ErrorCode& ec) mutable {
        // closeAll cancels the timer, which arrives here as an error. If it had already fired,
        // send finds no client with that id and drops the message.
        if (!ec) {
            send(id, std::move(message));
        }
    });
}

void FakeServiceCore::send(uint64_t client, std::string message) {
    for (auto& c : m_clients) {
        if (c.second.id == client) {
            tarn::armi::MessageReader::writeMessageWithHeader(*c.second.transport, message);
            return;
        }
    }
}

}  // namespace testkit
