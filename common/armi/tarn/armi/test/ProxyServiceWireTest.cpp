// Proxy and service on in-memory transports: the bytes they exchange, the events they
// carry and the rules that need no second process.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/armi/Proxy.h"
#include "tarn/armi/Service.h"
#include "tarn/armi/test/Bytes.h"
#include "tarn/armi/test/MemoryTransport.h"
#include "util/event/EventLink.h"
#include "util/event/SystemEvent.h"

using armitest::Bytes;
using armitest::HandAcceptor;
using armitest::hex;
using armitest::MemoryTransport;
using tarn::armi::Completion;
using tarn::armi::ErrorCode;

namespace {

// The underlying types fix the wire size: a DialResult travels as four bytes of status followed by
// one byte of error.
enum class TestStatus : int32_t { kSuccess = 0, kFailed = 1 };
enum class CmeError : uint8_t { kNone = 0, kNotFound = 22 };
using DialResult = std::pair<TestStatus, CmeError>;

// The methods of the worked examples, with system events.
class WireInterface {
public:
    // First half of each method's wire name: joined with "::" and "dialNumber" it gives the 35
    // characters at the start of the frames below. Changing it changes the bytes the tests expect.
    static constexpr const char* interfaceName = "HfAudioGatewayInterface";
    virtual ~WireInterface() = default;
    virtual void dialNumber(const std::string& number, Completion<DialResult> done) = 0;
};

class PresenceInterface {
public:
    static constexpr const char* interfaceName = "HuAdapterInterface";
    virtual ~PresenceInterface() = default;
    virtual void getBthPresence(Completion<bool> done) = 0;
};

// Turns an interface call into one sendMethodCall. The public using-declaration lets pass() call
// onIncomingData directly, so the test stands in for a transport that reports new data.
class WireProxy : public tarn::armi::Proxy<WireInterface, 1> {
public:
    using Proxy::onIncomingData;
    using Proxy::Proxy;
    void dialNumber(const std::string& number, Completion<DialResult> done) override {
        // The closure stays on this side to wait for the reply; only the method name and the
        // number go into the frame.
        sendMethodCall("dialNumber", std::move(done), number);
    }
};

class PresenceProxy : public tarn::armi::Proxy<PresenceInterface, 1> {
public:
    using Proxy::onIncomingData;
    using Proxy::Proxy;
    void getBthPresence(Completion<bool> done) override { sendMethodCall("getBthPresence", std::move(done)); }
};

// Leaves every dial unanswered and keeps its completion, so that a test can choose when, how often
// and from which thread to answer.
class WireService : public tarn::armi::Service<WireInterface> {
public:
    explicit WireService(tarn::armi::Acceptor& a) : Service(a) {
        // The name has to equal the one the proxy puts into its frames, since the frame carries
        // nothing else that identifies the method.
        registerMethod(makeFullyQualifiedName("dialNumber"), &WireInterface::dialNumber);
    }
    using Service::onIncomingData;
    void dialNumber(const std::string& number, Completion<DialResult> done) override {
        numbers.push_back(number);
        dials.push_back(std::move(done));
    }
    void onConnectionError(tarn::armi::Transport&, const ErrorCode&) override {}
    void onAcceptError(const ErrorCode&) override {}

    // Filled together with dials: numbers[i] and dials[i] belong to the same call.
    std::vector<std::string> numbers;
    // A completion stays here after it has been used, which is what makes a second completion of
    // the same call possible.
    std::vector<Completion<DialResult>> dials;
};

class PresenceService : public tarn::armi::Service<PresenceInterface> {
public:
    explicit PresenceService(tarn::armi::Acceptor& a) : Service(a) {
        registerMethod(makeFullyQualifiedName("getBthPresence"), &PresenceInterface::getBthPresence);
    }
    using Service::onIncomingData;
    // Answers before it returns, so the reply is already in serverEnd->written() when toService()
    // comes back.
    void getBthPresence(Completion<bool> done) override { done(true, ErrorCode()); }
    void onConnectionError(tarn::armi::Transport&, const ErrorCode&) override {}
    void onAcceptError(const ErrorCode&) override {}
};

// Moves what one side wrote to the other side and lets it read.
template <class Reader>
void pass(MemoryTransport& from, std::string& sent, MemoryTransport& to, Reader& reader) {
    // written() holds all bytes since the start, so what follows the part already passed on is
    // new. After a first frame of 62 bytes (4 of length, 58 of body) the next pass starts at
    // offset 62.
    std::string fresh = from.written().substr(sent.size());
    // Noted before the reader runs, because onIncomingData may throw and the same bytes must not
    // be fed a second time.
    sent = from.written();
    to.feed(fresh);
    reader.onIncomingData(to, to.buffered());
}

// A proxy and a service joined by memory transports; the test moves the bytes.
template <class ProxyT, class ServiceT>
class Wired {
public:
    Wired() {
        // EXPECT rather than ASSERT: the ASSERT macros contain a return statement that is not
        // allowed in a constructor.
        EXPECT_TRUE(proxy.open());
        service.start();
        acceptor.accept(serverEnd);
    }
    void toService() { pass(proxyEnd, proxySent, *serverEnd, service); }
    void toProxy() { pass(*serverEnd, serverSent, proxyEnd, proxy); }

    // The order of these members matters. The proxy is built from proxyEnd and the service from
    // acceptor, so each must be declared after the object it refers to. serverEnd can come later,
    // as only the constructor body needs it.
    MemoryTransport proxyEnd;
    ProxyT proxy{proxyEnd};
    HandAcceptor acceptor;
    ServiceT service{acceptor};
    std::shared_ptr<MemoryTransport> serverEnd = std::make_shared<MemoryTransport>();
    // What pass() has already moved in each direction. Both must start empty and be changed by
    // pass() alone, or bytes would be skipped or repeated.
    std::string proxySent, serverSent;
};

// gtest builds a new fixture for each test, so written bytes, pending calls and listeners do not
// carry over from one to the next.
class ProxyServiceWire : public ::testing::Test, public Wired<WireProxy, WireService> {};

const std::string kDial = "HfAudioGatewayInterface::dialNumber";
const std::string kPresence = "HuAdapterInterface::getBthPresence";

TEST_F(ProxyServiceWire, DialNumberCallAndReplyBytes) {
    std::vector<std::string> results;
    proxy.dialNumber("0123456", [&](const DialResult& r, const ErrorCode& ec) {
        results.push_back(std::to_string(static_cast<int>(r.first)) + "," +
                          std::to_string(static_cast<int>(r.second)) + "/" + std::to_string(ec.value()));
    });
    // The length counts the body without its own four bytes: 8 + 35 for the name and 8 + 7 for the
    // number make 58, or 0x3a.
    EXPECT_EQ(hex(proxyEnd.written()), hex(Bytes().u32(0x3a).u64(35).raw(kDial).u64(7).raw("0123456")));
    toService();
    ASSERT_EQ(service.numbers, std::vector<std::string>{"0123456"});
    service.dials[0]({TestStatus::kSuccess, CmeError::kNotFound}, ErrorCode());
    // A reply repeats the method name, then has the error value and the result: 8 + 35 + 4 + 4 + 1
    // = 52, or 0x34. The last byte, 0x16, is kNotFound (22).
    EXPECT_EQ(hex(serverEnd->written()), hex(Bytes().u32(0x34).u64(35).raw(kDial).u32(0).u32(0).u8(0x16)));
    toProxy();
    EXPECT_EQ(results, std::vector<std::string>{"0,22/0"});

    // A second completion of the same closure finds nothing pending.
    try {
        service.dials[0]({TestStatus::kFailed, CmeError::kNone}, ErrorCode());
        // FAIL records the failure and returns instead of throwing, so the handler below cannot
        // swallow it.
        FAIL() << "second completion accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "armi::Service::sendResult: method results already delivered for " + kDial);
    }
}

TEST(ProxyServicePresence, GetBthPresenceFramesAndErrorReplies) {
    std::vector<std::string> results;
    auto record = [&](bool v, const ErrorCode& ec) {
        results.push_back(std::to_string(v) + "/" + std::to_string(ec.value()));
    };
    // Declared after results and record, so it is destroyed first and no closure held by the proxy
    // outlives the vector it writes to.
    Wired<PresenceProxy, PresenceService> w;
    auto& proxy = w.proxy;
    auto& proxyEnd = w.proxyEnd;
    proxy.getBthPresence(record);
    // A call without arguments ends after the name: 8 + 34 = 42, or 0x2a.
    EXPECT_EQ(hex(proxyEnd.written()), hex(Bytes().u32(0x2a).u64(34).raw(kPresence)));
    w.toService();
    // The same 42 bytes of name, four of error value and one for the bool: 47, or 0x2f.
    EXPECT_EQ(hex(w.serverEnd->written()), hex(Bytes().u32(0x2f).u64(34).raw(kPresence).u32(0).u8(1)));
    w.toProxy();
    // A reply with error value 115 carries no result.
    proxy.getBthPresence(record);
    // Fed straight to the proxy; the service never sees the second call. The body is 42 + 4 = 46
    // bytes, or 0x2e, and the callback still gets a bool, which is false: "0/115".
    proxyEnd.feed(Bytes().u32(0x2e).u64(34).raw(kPresence).u32(115));
    proxy.onIncomingData(proxyEnd, proxyEnd.buffered());
    EXPECT_EQ(results, (std::vector<std::string>{"1/0", "0/115"}));

    // A reply that nobody waits for.
    proxyEnd.feed(Bytes().u32(0x2f).u64(34).raw(kPresence).u32(0).u8(1));
    // Both calls have had their reply by now. These are the very bytes that answered the first
    // call, so what makes them an error is the missing closure and not their content.
    try {
        proxy.onIncomingData(proxyEnd, proxyEnd.buffered());
        FAIL() << "unsolicited reply accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "armi::Proxy::dispatchResult: no closure found for method result");
    }
}

class SystemEventListener : public WireProxy::ServiceListener {
public:
    void onServiceEvent(const util::Event& event) override {
        auto sys = dynamic_cast<const util::SystemEvent*>(&event);
        // ASSERT_NE leaves the method on failure, which keeps the next line from dereferencing a
        // null pointer.
        ASSERT_NE(sys, nullptr);
        modes.push_back(sys->getParcels().get<bool>("mode"));
    }
    std::vector<bool> modes;
};

TEST_F(ProxyServiceWire, PrivacyModeEventBytesAndDelivery) {
    SystemEventListener first, second;
    // The proxy is given plain pointers, so a listener has to stay alive for as long as events may
    // be dispatched to it.
    proxy.addServiceListener(&first);
    proxy.addServiceListener(&second);
    util::SystemEvent event(util::SystemEvents::privacyMode);
    event.getParcels().add<bool>("mode") = true;
    service.broadcastEvent(event);
    // The event travels like a reply: name, a zero in the place of the error value, then the
    // payload. A set high bit marks a first appearance. 0x80000001 introduces type 1 and its name,
    // and the next 0x80000001 introduces object 1, because types and objects are numbered
    // separately. The parcel is then type 2 and object 2, and its value is the final byte.
    Bytes body;
    body.str("HfAudioGatewayInterface::broadcastEvent")
        .u32(0)
        .u32(0x80000001)
        .str("::util::SystemEvent")
        .u32(0x80000001)
        .u32(1)
        .u64(1)
        .str("mode")
        .u32(0x80000002)
        .str("::util::ParcelObject<bool>")
        .u32(0x80000002)
        .u8(1);
    EXPECT_EQ(hex(serverEnd->written()), hex(body.framed()));
    // One frame is moved, yet both listeners must receive the event from it.
    toProxy();
    EXPECT_EQ(first.modes, std::vector<bool>{true});
    EXPECT_EQ(second.modes, std::vector<bool>{true});
}

TEST_F(ProxyServiceWire, ServiceRefusesUseFromAnotherThread) {
    proxy.dialNumber("1", [](const DialResult&, const ErrorCode&) {});
    toService();
    ASSERT_EQ(service.dials.size(), 1u);
    std::vector<std::string> errors;
    // Exceptions are caught inside the thread function, since one that left it would end the
    // program through std::terminate.
    std::thread other([&] {
        try {
            service.dials[0]({TestStatus::kSuccess, CmeError::kNone}, ErrorCode());
        } catch (const std::logic_error& e) {
            errors.push_back(e.what());
        }
        // A try block of its own, so that the broadcast is attempted although the completion
        // before it has thrown.
        try {
            service.broadcastEvent(util::SystemEvent(util::SystemEvents::timeActualized));
        } catch (const std::logic_error& e) {
            errors.push_back(e.what());
        }
    });
    // The join must come before errors is read and before the service is used again here: the
    // vector has no lock, and the join makes the other thread's writes visible.
    other.join();
    EXPECT_EQ(errors, (std::vector<std::string>{"armi::Service::sendResult called in wrong thread",
                                                "armi::Service::broadcastInternal called in wrong thread"}));
    // Still pending: the right thread answers it.
    service.sendResultOfMethod(&WireInterface::dialNumber, DialResult{TestStatus::kFailed, CmeError::kNone},
                               ErrorCode());
    // The status kFailed appears as 1 and kNone as 0. These are the only bytes written, so neither
    // refused call has sent anything.
    EXPECT_EQ(hex(serverEnd->written()), hex(Bytes().u32(0x34).u64(35).raw(kDial).u32(0).u32(1).u8(0)));
    // The reply above used up the only pending dial, so there is nothing left for this answer. It
    // is a runtime_error, unlike the logic_error for the wrong thread.
    EXPECT_THROW(service.sendResultOfMethod(&WireInterface::dialNumber, ErrorCode()), std::runtime_error);
}

// An interface whose events are bare 4-byte codes.
class CodeInterface {
public:
    static constexpr const char* interfaceName = "tarn::vigilux::VigiluxInterface";
    // Listeners of CodeProxy receive this enum, where those of WireProxy receive a util::Event.
    // Its underlying type gives the four bytes on the wire.
    enum Event : uint32_t { kResetScheduled = 1, kShutdownApproaching = 2, kAllRegistered = 3 };
    virtual ~CodeInterface() = default;
    virtual void poke(const std::string& text) = 0;
};

class CodeProxy : public tarn::armi::Proxy<CodeInterface, 1> {
public:
    using Proxy::onIncomingData;
    using Proxy::Proxy;
    // ClosureOneWay takes the place of a completion: the caller gets no result and the service
    // sends no reply.
    void poke(const std::string& text) override { sendMethodCall("poke", ClosureOneWay(), text); }
};

class CodeService : public tarn::armi::Service<CodeInterface> {
public:
    explicit CodeService(tarn::armi::Acceptor& a) : Service(a) {
        registerMethod(makeFullyQualifiedName("poke"), &CodeInterface::poke);
    }
    using Service::onIncomingData;
    void poke(const std::string& text) override { pokes.push_back(text); }
    void onConnectionError(tarn::armi::Transport&, const ErrorCode&) override {}
    void onAcceptError(const ErrorCode&) override {}
    std::vector<std::string> pokes;
};

class CodeListener : public CodeProxy::ServiceListener {
public:
    void onServiceEvent(const CodeInterface::Event& event) override { events.push_back(event); }
    std::vector<CodeInterface::Event> events;
};

TEST(ProxyServiceCodes, CodeEventsAndOneWayCallsTravelBare) {
    MemoryTransport proxyEnd;
    CodeProxy proxy(proxyEnd);
    CodeListener listener;
    proxy.addServiceListener(&listener);
    ASSERT_TRUE(proxy.open());
    HandAcceptor acceptor;
    CodeService service(acceptor);
    service.broadcastEvent(CodeInterface::kAllRegistered);  // no client: nothing is built or sent
    service.start();
    auto serverEnd = std::make_shared<MemoryTransport>();
    acceptor.accept(serverEnd);

    proxy.poke("a");
    proxy.poke("b");
    std::string proxySent, serverSent;
    // Both calls arrive in a single delivery, so the reader has to take two frames from one buffer
    // and keep their order.
    pass(proxyEnd, proxySent, *serverEnd, service);
    EXPECT_EQ(service.pokes, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(serverEnd->written().empty());

    service.broadcastEvent(CodeInterface::kAllRegistered);
    // After the name and the zero comes the bare code 3, with no type name and no object number as
    // a util::SystemEvent would have.
    const std::string event =
        Bytes().str("tarn::vigilux::VigiluxInterface::broadcastEvent").u32(0).u32(3).framed();
    EXPECT_EQ(hex(serverEnd->written()), hex(event));
    pass(*serverEnd, serverSent, proxyEnd, proxy);
    EXPECT_EQ(listener.events, std::vector<CodeInterface::Event>{CodeInterface::kAllRegistered});

    // An event for one client reaches that client alone.
    auto other = std::make_shared<MemoryTransport>();
    // From here on the service has two clients.
    acceptor.accept(other);
    service.sendEvent(*other, CodeInterface::kAllRegistered);
    EXPECT_EQ(hex(other->written()), hex(event));
    // written() is cumulative, so equality with a single event shows that the first client
    // received nothing new.
    EXPECT_EQ(hex(serverEnd->written()), hex(event));
}

// Booleans in arguments and results, and a result too large for a frame.
class FlagInterface {
public:
    static constexpr const char* interfaceName = "FlagInterface";
    virtual ~FlagInterface() = default;
    virtual void setFlags(bool flag, Completion<std::vector<bool>> done) = 0;
    virtual void getBlob(uint32_t size, Completion<std::string> done) = 0;
};

class FlagProxy : public tarn::armi::Proxy<FlagInterface, 1> {
public:
    using Proxy::onIncomingData;
    using Proxy::Proxy;
    void setFlags(bool flag, Completion<std::vector<bool>> done) override {
        sendMethodCall("setFlags", std::move(done), flag);
    }
    void getBlob(uint32_t size, Completion<std::string> done) override {
        sendMethodCall("getBlob", std::move(done), size);
    }
};

class FlagService : public tarn::armi::Service<FlagInterface> {
public:
    explicit FlagService(tarn::armi::Acceptor& a) : Service(a) {
        registerMethod(makeFullyQualifiedName("setFlags"), &FlagInterface::setFlags);
        registerMethod(makeFullyQualifiedName("getBlob"), &FlagInterface::getBlob);
    }
    using Service::onIncomingData;
    void setFlags(bool flag, Completion<std::vector<bool>> done) override {
        flags.push_back(flag);
        // Returns the flag and its opposite, so a reply holds both a 1 and a 0 whatever the
        // argument was.
        done({flag, !flag}, ErrorCode());
    }
    void getBlob(uint32_t size, Completion<std::string> done) override {
        done(std::string(size, 'x'), ErrorCode());
    }
    void onConnectionError(tarn::armi::Transport&, const ErrorCode&) override {}
    void onAcceptError(const ErrorCode&) override {}
    std::vector<bool> flags;
};

class FlagWire : public ::testing::Test, public Wired<FlagProxy, FlagService> {};

const std::string kSetFlags = "FlagInterface::setFlags";

TEST_F(FlagWire, BoolArgumentOtherThanZeroOrOneClosesTheCaller) {
    std::vector<std::string> results;
    proxy.setFlags(true, [&](const std::vector<bool>& v, const ErrorCode& ec) {
        results.push_back(std::to_string(v.size()) + "/" + std::to_string(ec.value()));
    });
    toService();
    // A vector<bool> travels as a 64-bit count and one byte per element, here 2, then 1 and 0.
    EXPECT_EQ(hex(serverEnd->written()), hex(Bytes().str(kSetFlags).u32(0).u64(2).u8(1).u8(0).framed()));
    toProxy();
    EXPECT_EQ(results, std::vector<std::string>{"2/0"});

    // The call that has just succeeded, with 2 as its argument byte; only 0 and 1 are accepted.
    serverEnd->feed(Bytes().str(kSetFlags).u8(2).framed());
    EXPECT_THROW(service.onIncomingData(*serverEnd, serverEnd->buffered()), tarn::armi::ProtocolError);
    // Still the one entry from the first call: the bad argument is found before setFlags is
    // invoked.
    EXPECT_EQ(service.flags, std::vector<bool>{true});
}

TEST_F(FlagWire, BoolResultOtherThanZeroOrOneFailsTheCallAndTheConnection) {
    std::vector<std::string> results;
    proxy.setFlags(false, [&](const std::vector<bool>& v, const ErrorCode& ec) {
        results.push_back(std::to_string(v.size()) + "/" + std::to_string(ec.value()));
    });
    // The request is never moved to the service; this reply is made by hand. Its count and first
    // element are valid and only the second element, 2, is not.
    proxyEnd.feed(Bytes().str(kSetFlags).u32(0).u64(2).u8(1).u8(2).framed());
    EXPECT_THROW(proxy.onIncomingData(proxyEnd, proxyEnd.buffered()), tarn::armi::ProtocolError);
    // The callback runs once although onIncomingData throws. It gets an empty vector and EPROTO,
    // not the element that had been read correctly.
    EXPECT_EQ(results, std::vector<std::string>{"0/" + std::to_string(EPROTO)});
}

TEST_F(FlagWire, ResultAboveTheFrameLimitBecomesAnErrorReply) {
    std::vector<std::string> results;
    auto record = [&](const std::string& blob, const ErrorCode& ec) {
        results.push_back(std::to_string(blob.size()) + "/" + std::to_string(ec.value()));
    };
    // The limit applies to the body without its four length bytes. The parts around the blob take
    // 8 + 22 + 4 + 8 = 42 bytes, so the largest blob that fits is 42 below the limit.
    const uint32_t limit = tarn::armi::MessageReader::kMaxMessageLength;
    // Name, error value and string length around the blob.
    const uint32_t overhead = 8 + static_cast<uint32_t>(std::string("FlagInterface::getBlob").size()) + 4 + 8;
    proxy.getBlob(limit - overhead, record);
    toService();
    toProxy();
    // One byte more makes the body one above the limit. The caller must still get an answer, an
    // empty string with EMSGSIZE, instead of waiting for a reply that cannot be framed.
    proxy.getBlob(limit - overhead + 1, record);
    toService();
    toProxy();
    EXPECT_EQ(results, (std::vector<std::string>{std::to_string(limit - overhead) + "/0",
                                                 "0/" + std::to_string(EMSGSIZE)}));
}

TEST_F(ProxyServiceWire, ParcelBackReferenceToItsOwnEventIsRefused) {
    SystemEventListener listener;
    proxy.addServiceListener(&listener);
    // Equal to a valid privacy mode event up to the last number. Without the high bit, 1 refers
    // back to an object already introduced, and that object is a SystemEvent where a parcel is
    // needed.
    Bytes body;
    body.str("HfAudioGatewayInterface::broadcastEvent")
        .u32(0)
        .u32(0x80000001)
        .str("::util::SystemEvent")
        .u32(0x80000001)
        .u32(1)
        .u64(1)
        .str("mode")
        .u32(0x80000002)
        .str("::util::ParcelObject<bool>")
        .u32(1);  // object 1: the event itself
    proxyEnd.feed(body.framed());
    EXPECT_THROW(proxy.onIncomingData(proxyEnd, proxyEnd.buffered()), tarn::armi::ProtocolError);
    // The event is refused as a whole: no listener sees it with the parcel missing.
    EXPECT_TRUE(listener.modes.empty());
}

// Notes its name for each event and may act on it.
class ActingListener : public CodeProxy::ServiceListener {
public:
    ActingListener(std::vector<std::string>& calls, std::string name)
        : m_calls(calls), m_name(std::move(name)) {}
    void onServiceEvent(const CodeInterface::Event&) override {
        // Noted before the action runs, so the call is on record whatever the action does to the
        // listeners.
        m_calls.push_back(m_name);
        if (action) {
            action();
        }
    }
    std::function<void()> action;

private:
    // Shared by the listeners of a test, so that it shows the order of calls across them.
    std::vector<std::string>& m_calls;
    std::string m_name;
};

TEST(ProxyServiceCodes, RemovedListenersAreNeverCalledAgain) {
    MemoryTransport proxyEnd;
    CodeProxy proxy(proxyEnd);
    std::vector<std::string> calls;
    ActingListener twice(calls, "twice");
    ActingListener remover(calls, "remover");
    auto victim = std::make_unique<ActingListener>(calls, "victim");
    // The calls below make the list twice, remover, victim, twice. The same listener may be added
    // more than once and is then called once per entry.
    proxy.addServiceListener(&twice);
    proxy.addServiceListener(&remover);
    proxy.addServiceListener(victim.get());
    proxy.addServiceListener(&twice);
    // In the middle of a dispatch the remover takes the victim out and destroys it.
    remover.action = [&] {
        // Taken out before it is destroyed, as the proxy knows the victim by a plain pointer. The
        // victim comes right after the remover, so the dispatch under way must notice the change.
        proxy.removeServiceListener(victim.get());
        // Leaves victim empty, which is why the action is cleared before the second broadcast: run
        // again, it would pass a null pointer.
        victim.reset();
    };
    ASSERT_TRUE(proxy.open());
    HandAcceptor acceptor;
    CodeService service(acceptor);
    service.start();
    auto serverEnd = std::make_shared<MemoryTransport>();
    acceptor.accept(serverEnd);
    std::string serverSent;
    service.broadcastEvent(CodeInterface::kAllRegistered);
    pass(*serverEnd, serverSent, proxyEnd, proxy);
    // The victim is skipped, while the second entry of twice behind it is still reached.
    EXPECT_EQ(calls, (std::vector<std::string>{"twice", "remover", "twice"}));

    // Removing takes out every entry of a listener.
    remover.action = nullptr;
    proxy.removeServiceListener(&twice);
    service.broadcastEvent(CodeInterface::kAllRegistered);
    pass(*serverEnd, serverSent, proxyEnd, proxy);
    // The second broadcast adds only "remover": one removal took out both entries of twice.
    EXPECT_EQ(calls, (std::vector<std::string>{"twice", "remover", "twice", "remover"}));
}

}  // namespace
