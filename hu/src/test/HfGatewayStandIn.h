// The phone's and the modem's hands-free gateway services as the router's call sweep plays them:
// a fake on the real socket whose every call waits at its gate until the sweep serves it, with
// calls the gateway keeps and acts on as a phone or the modem does, and the indicator reports
// (call, callsetup, callheld, in this order) that follow each change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bt/BtAddress.h"
#include "hf/HfTypes.h"
#include "hu/src/test/HfCallModel.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "testing/FakeService.h"

namespace hfstand {

using hfmodel::Call;
using hfmodel::Side;
using hfmodel::State;

// A gateway's calls and what it does with them. Each command gives the gateway's error, or
// nothing when it did what was asked.
class CallBook {
public:
    using Result = std::optional<hf::CmeError>;

    Result answer();
    Result hangUp();
    // A new outgoing call, dialling (the active calls go on hold); alert() follows it.
    Result dial(const std::string& number);
    Result redial();
    Result hold(uint8_t index, uint8_t action);
    void alert();

    // The far end and the user.
    void incoming(const std::string& number);
    void farAnswers();
    void ends(uint8_t index);
    void userAnswers();
    void clear() { calls.clear(); }

    std::array<uint8_t, 3> indicators() const;
    bool has(bool (*is)(State)) const;
    bool hasState(State state) const;

    std::vector<Call> calls;
    std::string lastDialled;

private:
    void settle();
    void remove(bool (*which)(const Call&));
    Call* find(uint8_t index);
    uint8_t freeIndex() const;
};

// How a call to the gateway is answered.
enum class Answer : uint8_t { inTime, error, late, never };
const char* answerName(Answer answer);

class GatewayStandIn {
public:
    using I = HfAudioGatewayInterface;

    GatewayStandIn(testkit::LoopThread& loop, Side side, const bt::BtAddress& address);

    // A fresh gateway: no link, no calls, nothing held; every call waits at the gate.
    void reset();
    // Serves the calls that arrived at the gate: the command calls as `kindOf` says, every other
    // one at once. The command calls are recorded. True when it served any.
    bool serve(const std::function<Answer(const testkit::FakeCall&)>& kindOf,
               const std::function<hf::CmeError()>& errorOf);
    // Answers the late calls it holds, doing now what they ask.
    void answerLate();
    // The link goes (the phone leaves, the modem's radio goes off): what it held is answered with
    // a failure; the modem's calls end with its radio.
    void linkGone();
    // The phone links by itself (true) or drops its link (false), and says so.
    void announceLink(bool up);
    // Reports the call indicators that changed since the last report; when only the list changed,
    // callheld again (as after a swap). Nothing while the link is down.
    void report();
    // A change of the calls followed by its report.
    void change(const std::function<void(CallBook&)>& what);
    void ring();

    hfmodel::Gateway state() const;
    bool holds(const std::string& method) const;
    bool holdsAny() const { return !m_held.empty(); }

    struct Served {
        Side side;
        std::string method;
        uint8_t index = 0;
        uint8_t action = 0;
        std::string number;
        Answer kind = Answer::inTime;
        bool ok = false;
        hf::CmeError error = hf::CmeError::no;
    };
    // The command calls served since the last take, in order.
    std::vector<Served> takeServed();

    const Side side;
    const bt::BtAddress address;
    testkit::FakeService<I> fake;
    CallBook book;
    bool linked = false;
    bool present = true;  // the phone is in range; the modem's radio can be switched on
    uint8_t service = 1;
    uint8_t signal = 3;
    uint8_t roam = 0;
    uint8_t battery = 3;
    // The order of a command's answer and the reports of what it did.
    bool answerFirst = true;

private:
    struct Held {
        testkit::FakeCall call;
        bool late = false;
    };
    void answer(std::size_t place, const testkit::FakeCall& call, Answer kind, hf::CmeError forced);
    // What the gateway answers and what it then does; the change is made after the answer.
    testkit::FakeReply execute(const testkit::FakeCall& call, std::function<void()>& then, Served& served);
    testkit::FakeReply linkCall(const testkit::FakeCall& call, std::function<void()>& then);
    void indicate(hf::HfGwIndicator indicator, uint8_t value);
    void reportAll();

    std::vector<Held> m_held;  // the oldest calls at the gate
    std::vector<Served> m_served;
    std::array<uint8_t, 3> m_reported{0, 0, 0};
    std::vector<Call> m_reportedCalls;
};

bool isCommand(const std::string& method);

}  // namespace hfstand
