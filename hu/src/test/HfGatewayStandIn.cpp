/*
 * Plays a hands-free gateway, phone or modem, for tests: serve() takes the oldest unhandled call
 * from the fake's gate, answer() applies the chosen kind of answer, and execute() turns the method
 * name into a CallBook operation plus a follow-up step that broadcasts its reports. CallBook keeps
 * the calls and repairs the list through settle() after changes. m_held mirrors the front of the
 * gate's queue, so places given to answerGated() are counted from it. report() compares the book
 * with what was last sent, so a change made directly to the book stays unseen until the next
 * report.
 */
#include "hu/src/test/HfGatewayStandIn.h"

#include <algorithm>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "hf/HfGwEvent.h"

namespace hfstand {

namespace {

using hfmodel::isEstablished;
using hfmodel::isSetUp;
using testkit::FakeReply;
using I = HfAudioGatewayInterface;
using util::Status;

// An empty result means the command was done and becomes success with CmeError::no; a result that
// holds an error becomes failed with that error.
FakeReply cme(const CallBook::Result& r) {
    return FakeReply::value(I::CmeResult{r ? Status::failed : Status::success, r.value_or(hf::CmeError::no)});
}

// The state is cast by value, so the numbers of State have to match those of hf::CallStatus;
// renumbering either enum alone would list calls in the wrong state.
hf::CallListItem item(const Call& c) {
    return hf::CallListItem(c.index, c.dir, static_cast<hf::CallStatus>(c.state), hf::CallMode::voice,
                            c.multiparty, c.number, 129, "", 0, 0);
}

bool sameCalls(const std::vector<Call>& a, const std::vector<Call>& b) {
    // Compares place by place, which relies on both lists being in index order as settle() leaves
    // them. Passing both ends makes lists of different length unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Call& x, const Call& y) {
        return x.index == y.index && x.state == y.state && x.multiparty == y.multiparty &&
               x.number == y.number;
    });
}

}  // namespace

bool isCommand(const std::string& method) {
    // Only these methods can be failed, delayed or left unanswered by serve(), and only these are
    // recorded. A new command also needs a branch in execute(), or it is refused as not supported
    // there.
    static const char* const commands[] = {"answerCall", "hangUp",     "dialNumber",
                                           "redial",     "memoryDial", "performCallHoldAction"};
    return std::any_of(std::begin(commands), std::end(commands), [&](const char* m) { return method == m; });
}

const char* answerName(Answer answer) {
    switch (answer) {
        case Answer::inTime:
            return "in time";
        case Answer::error:
            return "with an error";
        case Answer::late:
            return "late";
        default:
            return "never";
    }
}

// Call book ------------------------------------------------------------------------------------

bool CallBook::has(bool (*is)(State)) const {
    // The predicate is a plain function pointer, so a lambda passed here cannot capture;
    // hasState() exists for comparing with a state known only at run time.
    return std::any_of(calls.begin(), calls.end(), [is](const Call& c) { return is(c.state); });
}

bool CallBook::hasState(State state) const {
    return std::any_of(calls.begin(), calls.end(), [state](const Call& c) { return c.state == state; });
}

// The pointer goes into the calls vector, so it is good only until a call is added, removed or
// sorted.
Call* CallBook::find(uint8_t index) {
    for (Call& c : calls) {
        if (c.index == index) {
            return &c;
        }
    }
    return nullptr;
}

uint8_t CallBook::freeIndex() const {
    // Takes the lowest number from 1 that no call uses: with calls 1 and 3 present the new one
    // gets 2, and the others keep theirs.
    uint8_t index = 1;
    while (std::any_of(calls.begin(), calls.end(), [&](const Call& c) { return c.index == index; })) {
        ++index;
    }
    return index;
}

void CallBook::remove(bool (*which)(const Call&)) {
    calls.erase(std::remove_if(calls.begin(), calls.end(), which), calls.end());
}

// A waiting call with nothing established left rings as an incoming one; a call alone in its
// state is in no conference.
void CallBook::settle() {
    // With an active call 1 and a waiting call 2, the end of call 1 makes call 2 incoming, which
    // is the state answer() and ring() look for.
    if (!has(isEstablished)) {
        for (Call& c : calls) {
            if (c.state == State::waiting) {
                c.state = State::incoming;
            }
        }
    }
    // Active and held calls are counted apart. When a conference of calls 1 and 2 loses call 2,
    // one active call is left, n is 1 and its multiparty flag is cleared; with two left the flags
    // stay.
    for (State s : {State::active, State::held}) {
        const auto n = std::count_if(calls.begin(), calls.end(), [s](const Call& c) { return c.state == s; });
        if (n < 2) {
            for (Call& c : calls) {
                if (c.state == s) {
                    c.multiparty = 0;
                }
            }
        }
    }
    // A reused index is appended at the end, as when call 2 is added after call 3, so the list is
    // put back in index order for listing and for sameCalls().
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.index < b.index; });
}

CallBook::Result CallBook::answer() {
    // Takes only an incoming call. A waiting one gives opNotAllowed, which userAnswers() uses to
    // tell the two cases apart.
    for (Call& c : calls) {
        if (c.state == State::incoming) {
            c.state = State::active;
            settle();
            return std::nullopt;
        }
    }
    return hf::CmeError::opNotAllowed;
}

// Ends the call in set-up, else the active calls, else the held ones, else rejects the waiting one.
CallBook::Result CallBook::hangUp() {
    // Set-up goes first: with call 1 active and call 2 dialing, only call 2 ends and call 1 stays
    // active.
    if (hasState(State::incoming) || hasState(State::dialing) || hasState(State::alerting)) {
        remove([](const Call& c) {
            return c.state == State::incoming || c.state == State::dialing || c.state == State::alerting;
        });
    } else if (hasState(State::active)) {
        remove([](const Call& c) { return c.state == State::active; });
    } else if (hasState(State::held)) {
        remove([](const Call& c) { return c.state == State::held; });
    } else if (hasState(State::waiting)) {
        remove([](const Call& c) { return c.state == State::waiting; });
    } else {
        return hf::CmeError::opNotAllowed;
    }
    // If call 1 was active and call 2 waiting, only call 2 is left here and settle() makes it
    // incoming.
    settle();
    return std::nullopt;
}

CallBook::Result CallBook::dial(const std::string& number) {
    if (number.empty()) {
        return hf::CmeError::invalidCharsInDialString;
    }
    // Both checks come before any change, so a refused dial puts no active call on hold and leaves
    // lastDialled as it was.
    if (has(isSetUp) || calls.size() >= 4) {
        return hf::CmeError::opNotAllowed;
    }
    for (Call& c : calls) {
        if (c.state == State::active) {
            c.state = State::held;
        }
    }
    Call call;
    // The index is chosen before the call joins the list. With call 1 active, the result is call 1
    // held and call 2 dialing.
    call.index = freeIndex();
    call.dir = 0;
    call.state = State::dialing;
    call.number = number;
    calls.push_back(call);
    lastDialled = number;
    settle();
    return std::nullopt;
}

CallBook::Result CallBook::redial() {
    if (lastDialled.empty()) {
        return hf::CmeError::invalidIndex;
    }
    return dial(lastDialled);
}

void CallBook::alert() {
    for (Call& c : calls) {
        // Needs no settle(): neither dialing nor alerting is a state it changes, and the order of
        // the list stays the same.
        if (c.state == State::dialing) {
            c.state = State::alerting;
        }
    }
}

CallBook::Result CallBook::hold(uint8_t index, uint8_t action) {
    // The three flags are read before anything changes, so the loops below decide by the calls as
    // they were when the command came. Each refusal returns before the book is touched.
    const bool active = hasState(State::active);
    const bool held = hasState(State::held);
    const bool waiting = hasState(State::waiting);
    switch (action) {
        case 0:  // release the held calls, else reject the waiting one
            if (held) {
                remove([](const Call& c) { return c.state == State::held; });
            } else if (waiting) {
                remove([](const Call& c) { return c.state == State::waiting; });
            } else {
                return hf::CmeError::opNotAllowed;
            }
            break;
        case 1:  // release the named call, or the active ones and take the waiting or held ones
            // Index 0 means no particular call, since freeIndex() starts at 1. A named call is
            // released whatever its state.
            if (index != 0) {
                if (find(index) == nullptr) {
                    return hf::CmeError::invalidIndex;
                }
                // The lambda captures the index, so remove(), which takes a plain function
                // pointer, cannot be used here.
                calls.erase(std::remove_if(calls.begin(), calls.end(),
                                           [index](const Call& c) { return c.index == index; }),
                            calls.end());
                break;
            }
            if (!active && !waiting && !held) {
                return hf::CmeError::opNotAllowed;
            }
            remove([](const Call& c) { return c.state == State::active; });
            for (Call& c : calls) {
                // A waiting call is preferred to a held one: with 1 active, 2 held and 3 waiting,
                // call 1 goes, call 3 becomes active and call 2 stays held.
                if (waiting ? c.state == State::waiting : c.state == State::held) {
                    c.state = State::active;
                }
            }
            break;
        case 2:  // the named call alone stays active, or the active ones go on hold and the other comes
            if (index != 0) {
                Call* named = find(index);
                if (named == nullptr || !isEstablished(named->state)) {
                    return hf::CmeError::invalidIndex;
                }
                // The named call may be put on hold here too and is made active again below. With
                // 1 and 2 in a conference and 2 named, call 1 ends up held and call 2 active, and
                // settle() clears both multiparty flags. No call is added or removed, so the
                // pointer stays good.
                for (Call& c : calls) {
                    if (c.state == State::active) {
                        c.state = State::held;
                    }
                }
                named->state = State::active;
                break;
            }
            if (!active && !waiting && !held) {
                return hf::CmeError::opNotAllowed;
            }
            // One pass with else-if changes each call at most once, so a call just put on hold is
            // not taken back. With 1 active and 2 held they swap; with only call 1 active, it goes
            // on hold and nothing replaces it.
            for (Call& c : calls) {
                if (c.state == State::active) {
                    c.state = State::held;
                } else if (waiting ? c.state == State::waiting : c.state == State::held) {
                    c.state = State::active;
                }
            }
            break;
        case 3:  // the held calls join the active ones
            if (!active || !held) {
                return hf::CmeError::opNotAllowed;
            }
            // All the joined calls become active and are marked as multiparty, so settle() finds
            // at least two active ones and keeps the marks. A waiting call is left alone.
            for (Call& c : calls) {
                if (isEstablished(c.state)) {
                    c.state = State::active;
                    c.multiparty = 1;
                }
            }
            break;
        // Every action above 3 lands here, not only 4.
        default:  // the active and the held call are connected and leave
            if (!active || !held) {
                return hf::CmeError::opNotAllowed;
            }
            remove([](const Call& c) { return isEstablished(c.state); });
            break;
    }
    settle();
    return std::nullopt;
}

void CallBook::incoming(const std::string& number) {
    Call call;
    call.index = freeIndex();
    call.dir = 1;
    // The state is decided before the new call is in the list, from the other calls alone.
    call.state = has(isEstablished) ? State::waiting : State::incoming;
    call.number = number;
    calls.push_back(call);
    settle();
}

void CallBook::farAnswers() {
    for (Call& c : calls) {
        // Only the first outgoing call in set-up is answered, and it may go to active straight
        // from dialing, without alert(). Without such a call nothing changes.
        if (c.state == State::dialing || c.state == State::alerting) {
            c.state = State::active;
            break;
        }
    }
    settle();
}

void CallBook::ends(uint8_t index) {
    calls.erase(
        std::remove_if(calls.begin(), calls.end(), [index](const Call& c) { return c.index == index; }),
        calls.end());
    settle();
}

// The user takes the ringing call on the phone itself; a waiting one puts the active calls on hold.
void CallBook::userAnswers() {
    // A result that holds a value is an error, so this branch runs when no call was incoming;
    // hold(0, 2) then takes the waiting call.
    if (answer()) {
        hold(0, 2);
    }
}

std::array<uint8_t, 3> CallBook::indicators() const {
    std::vector<State> states;
    for (const Call& c : calls) {
        states.push_back(c.state);
    }
    return hfmodel::callIndicators(states);
}

// Stand-in ----------------------------------------------------------------------------------------

GatewayStandIn::GatewayStandIn(testkit::LoopThread& loop, Side s, const bt::BtAddress& a)
    : side(s),
      address(a),
      fake(loop, s == Side::phone ? I::phoneServiceSocketPath : I::nadServiceSocketPath) {
    // Sets the gate and the battery value that depends on the side, so a new object and a reset
    // one start alike.
    reset();
}

void GatewayStandIn::reset() {
    fake.disconnectAll();
    fake.clearCalls();
    fake.setGated(true);
    // Replacing the whole book also forgets lastDialled, which clear() would keep.
    book = CallBook();
    linked = false;
    present = true;
    service = 1;
    signal = 3;
    roam = 0;
    battery = side == Side::phone ? 3 : 0;
    answerFirst = true;
    // The held calls, the record and the last report are dropped together with the fake's calls; a
    // leftover entry in m_held would shift the place of each later call at the gate.
    m_held.clear();
    m_served.clear();
    m_reported = {0, 0, 0};
    m_reportedCalls.clear();
}

bool GatewayStandIn::serve(const std::function<Answer(const testkit::FakeCall&)>& kindOf,
                           const std::function<hf::CmeError()>& errorOf) {
    const auto waiting = fake.gated();
    // The first m_held.size() calls at the gate were already taken and left open, so the next new
    // one stands right behind them: with two held and three waiting, the call at place 2 is
    // served. One call is served each time, so the caller repeats until false.
    if (waiting.size() <= m_held.size()) {
        return false;
    }
    const testkit::FakeCall call = waiting[m_held.size()];
    const Answer kind = isCommand(call.method) ? kindOf(call) : Answer::inTime;
    answer(m_held.size(), call, kind, kind == Answer::error ? errorOf() : hf::CmeError::no);
    return true;
}

void GatewayStandIn::answer(std::size_t place, const testkit::FakeCall& call, Answer kind,
                            hf::CmeError forced) {
    Served served;
    served.side = side;
    served.method = call.method;
    served.kind = kind;
    // The arguments are read for each kind of answer, so the record shows what was asked even when
    // the command is not carried out.
    if (call.method == "performCallHoldAction") {
        const auto [index, action] = call.args<unsigned char, hf::HoldAction>();
        served.index = index;
        served.action = static_cast<uint8_t>(action);
    } else if (call.method == "dialNumber") {
        served.number = call.arg<std::string>();
    }
    const bool command = isCommand(call.method);
    switch (kind) {
        case Answer::late:
        case Answer::never:
            // The call stays at the gate and the book is untouched; answerLate() carries out the
            // late ones. Adding it to the end of m_held keeps the order of the gate.
            m_held.push_back(Held{call, kind == Answer::late});
            break;
        case Answer::error:
            // A forced error skips execute(), so the gateway refuses without changing its calls.
            served.error = forced;
            fake.answerGated(place, FakeReply::value(I::CmeResult{Status::failed, forced}));
            break;
        case Answer::inTime: {
            std::function<void()> then;
            // The book is changed here already; only the reports in the follow-up step can come
            // before or after the answer.
            const FakeReply reply = execute(call, then, served);
            if (answerFirst) {
                fake.answerGated(place, reply);
            }
            if (then) {
                then();
            }
            if (!answerFirst) {
                fake.answerGated(place, reply);
            }
            break;
        }
    }
    if (command) {
        m_served.push_back(served);
    }
}

void GatewayStandIn::answerLate() {
    std::vector<Held> held;
    // m_held is emptied first and refilled with the calls that are never answered, in their old
    // order.
    held.swap(m_held);
    std::size_t place = 0;
    for (const Held& h : held) {
        if (!h.late) {
            m_held.push_back(h);
            // place counts the unanswered calls passed so far. With never, late, late held, the
            // second is answered at place 1, and the third has then moved up to place 1 as well.
            ++place;
            continue;
        }
        // The command was recorded when it arrived, so this second record is thrown away. Its
        // outcome depends on the calls as they are now, not as they were on arrival.
        Served ignored;
        std::function<void()> then;
        const FakeReply reply = execute(h.call, then, ignored);
        fake.answerGated(place, reply);
        if (then) {
            then();
        }
    }
}

void GatewayStandIn::linkGone() {
    linked = false;
    // With the last report back at zero, the next link sends the call indicators that are not
    // zero, even if they equal those sent before the link went.
    m_reported = {0, 0, 0};
    m_reportedCalls.clear();
    for (std::size_t i = 0; i < m_held.size(); ++i) {
        // Place 0 each time, because each answered call leaves the gate and the next moves to the
        // front. Late and never-answered calls are both failed here.
        fake.answerGated(0, FakeReply::value(I::CmeResult{Status::failed, hf::CmeError::noConnection}));
    }
    m_held.clear();
    if (side == Side::modem) {
        book.clear();
    }
}

void GatewayStandIn::announceLink(bool up) {
    const auto event =
        bt::makeConnectionEvent(up ? bt::ConnectionEvents::Connected : bt::ConnectionEvents::Disconnected,
                                address, 0, 0, bt::BtProfile::HF, bt::RemoteDeviceType::mobile);
    if (!up) {
        // The disconnection is broadcast before the held calls are failed.
        fake.broadcast(event);
        linkGone();
        return;
    }
    // Has to be set before reportAll(), because report() sends nothing while linked is false.
    linked = true;
    fake.broadcast(event);
    reportAll();
}

void GatewayStandIn::indicate(hf::HfGwIndicator indicator, uint8_t value) {
    hf::HfGwEvent event(hf::HfGwEvents::indValue);
    event.getParcels().add<hf::HfGwIndicatorValue>("indval") = hf::HfGwIndicatorValue(indicator, value);
    fake.broadcast(event);
}

void GatewayStandIn::report() {
    if (!linked) {
        return;
    }
    const auto now = book.indicators();
    // The order must match the array from indicators(), as values and kinds are paired by
    // position.
    const hf::HfGwIndicator kinds[] = {hf::HfGwIndicator::call, hf::HfGwIndicator::callSetup,
                                       hf::HfGwIndicator::callHeld};
    bool changed = false;
    for (std::size_t i = 0; i < 3; ++i) {
        // If {1, 0, 0} was reported last and the book now gives {1, 0, 1}, only callHeld goes out.
        if (now[i] != m_reported[i]) {
            indicate(kinds[i], now[i]);
            changed = true;
        }
    }
    // After a swap the indicators can stay at {1, 0, 1} while the calls have changed places; the
    // repeated callHeld is then the only sign that the list is different.
    if (!changed && !sameCalls(book.calls, m_reportedCalls)) {
        indicate(hf::HfGwIndicator::callHeld, now[2]);
    }
    m_reported = now;
    m_reportedCalls = book.calls;
}

// What a link that comes up reports: the phone its calls and its network and battery, the modem
// its roaming, service and signal.
void GatewayStandIn::reportAll() {
    report();
    if (side == Side::phone) {
        indicate(hf::HfGwIndicator::service, service);
        indicate(hf::HfGwIndicator::signal, signal);
        indicate(hf::HfGwIndicator::battCharg, battery);
    } else {
        indicate(hf::HfGwIndicator::roaming, roam);
        indicate(hf::HfGwIndicator::service, service);
        indicate(hf::HfGwIndicator::signal, signal);
    }
}

void GatewayStandIn::change(const std::function<void(CallBook&)>& what) {
    // Remembered so that the waiting notice goes out only when a waiting call newly appears, not
    // on each later change while it still waits.
    const bool waitingBefore = book.hasState(State::waiting);
    what(book);
    // The change stays in the book without a link and is reported when the link comes up.
    if (!linked) {
        return;
    }
    // The notice with the number is sent before the indicators that report() broadcasts for the
    // same change.
    if (!waitingBefore && book.hasState(State::waiting)) {
        for (const Call& c : book.calls) {
            if (c.state == State::waiting) {
                hf::HfGwEvent wait(hf::HfGwEvents::waitNotify);
                wait.getParcels().add<unsigned char>("classmap") = 1;
                wait.getParcels().add<unsigned char>("type") = 129;
                wait.getParcels().add<std::string>("number") = c.number;
                fake.broadcast(wait);
            }
        }
    }
    report();
}

void GatewayStandIn::ring() {
    // A waiting call does not ring; only an incoming one does.
    if (linked && book.hasState(State::incoming)) {
        fake.broadcast(hf::HfGwEvent(hf::HfGwEvents::ringInd));
    }
}

testkit::FakeReply GatewayStandIn::linkCall(const testkit::FakeCall& call, std::function<void()>& then) {
    // Handled before the presence check, so the link can be dropped when the gateway is out of
    // reach.
    if (call.method == "disconnectServiceLink") {
        then = [this] { linkGone(); };
        return FakeReply::value(Status::success);
    }
    if (!present) {
        return FakeReply::value(Status::failed);
    }
    if (side == Side::phone) {
        // Pending; the link event follows.
        then = [this] { announceLink(true); };
        return FakeReply::value(Status::pending);
    }
    // The modem is linked within the call itself: its reports go out before the answer, whatever
    // answerFirst says, and no connection event is broadcast.
    linked = true;
    reportAll();
    return FakeReply::value(Status::success);
}

testkit::FakeReply GatewayStandIn::execute(const testkit::FakeCall& call, std::function<void()>& then,
                                           Served& served) {
    const std::string& m = call.method;
    if (m == "createServiceLink" || m == "disconnectServiceLink") {
        return linkCall(call, then);
    }
    // The features and the operator name are given with or without a link, so these branches stand
    // before the link check.
    if (m == "getGatewayFeatures") {
        return FakeReply::value(
            I::FeaturesResult{Status::success, {hf::HfGwFeature::threeWay, hf::HfGwFeature::enhCallCtrl}});
    }
    if (m == "getGatewayHoldFeatures") {
        return FakeReply::value(I::HoldFeaturesResult{Status::success, {}});
    }
    if (m == "getGatewayHfIndicators") {
        return FakeReply::value(I::HfIndicatorsResult{Status::success, {}});
    }
    if (m == "queryNetworkOperator") {
        return FakeReply::value(
            I::TextResult{Status::success, hf::CmeError::no, side == Side::phone ? "Phone" : "Modem"});
    }
    // A command without a link is answered with noConnection; the book is not touched and no
    // follow-up step is set.
    if (!linked) {
        if (m == "listCurrentCalls") {
            return FakeReply::value(I::CallListResult{Status::noConnection, hf::CmeError::no, {}});
        }
        return FakeReply::value(I::CmeResult{Status::noConnection, hf::CmeError::no});
    }
    if (m == "getGatewayIndicators") {
        const auto calls = book.indicators();
        using V = hf::HfGwIndicatorValue;
        using G = hf::HfGwIndicator;
        // The three call values are spread over the list by kind: calls[0] is call, calls[1]
        // callSetup and calls[2] callHeld.
        return FakeReply::value(I::IndicatorsResult{
            Status::success,
            {V(G::call, calls[0]), V(G::signal, signal), V(G::service, service), V(G::roaming, roam),
             V(G::battCharg, battery), V(G::callSetup, calls[1]), V(G::callHeld, calls[2])}});
    }
    if (m == "listCurrentCalls") {
        std::vector<hf::CallListItem> items;
        for (const Call& c : book.calls) {
            items.push_back(item(c));
        }
        return FakeReply::value(I::CallListResult{Status::success, hf::CmeError::no, items});
    }
    if (!isCommand(m)) {
        return FakeReply::value(I::CmeResult{Status::success, hf::CmeError::no});
    }
    CallBook::Result r;
    bool dialled = false;
    if (m == "answerCall") {
        r = book.answer();
    } else if (m == "hangUp") {
        r = book.hangUp();
    } else if (m == "dialNumber") {
        r = book.dial(call.arg<std::string>());
        dialled = true;
    } else if (m == "redial") {
        r = book.redial();
        dialled = true;
    } else if (m == "performCallHoldAction") {
        const auto [index, action] = call.args<unsigned char, hf::HoldAction>();
        r = book.hold(index, static_cast<uint8_t>(action));
    } else {
        // Reached by memoryDial, which counts as a command but has no operation in the book.
        r = hf::CmeError::opNotSupported;
    }
    served.ok = !r;
    served.error = r.value_or(hf::CmeError::no);
    // Runs after this function has returned, so the dial flag is captured by value. A successful
    // dial reports twice, first as dialing and then as alerting; calling alert() before the first
    // report would hide the dialing state.
    then = [this, dial = dialled && !r] {
        report();
        if (dial) {
            book.alert();
            report();
        }
    };
    return cme(r);
}

hfmodel::Gateway GatewayStandIn::state() const {
    hfmodel::Gateway g;
    g.linked = linked;
    g.calls = book.calls;
    g.service = service;
    g.signal = signal;
    g.roam = roam;
    g.battery = battery;
    // Lists late and never-answered calls alike, by method name.
    for (const Held& h : m_held) {
        g.unanswered.insert(h.call.method);
    }
    return g;
}

bool GatewayStandIn::holds(const std::string& method) const {
    return std::any_of(m_held.begin(), m_held.end(), [&](const Held& h) { return h.call.method == method; });
}

std::vector<GatewayStandIn::Served> GatewayStandIn::takeServed() {
    std::vector<Served> out;
    // The swap leaves the record empty, so each served command is handed out once.
    out.swap(m_served);
    return out;
}

}  // namespace hfstand
