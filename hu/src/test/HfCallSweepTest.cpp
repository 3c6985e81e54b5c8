// The hands-free router with the phone and the modem, driven through random sequences: either
// link dropping or coming back, asked or unasked; calls coming in, answered, held, waiting and
// ended on either gateway by either side; and every call command of the head unit, each answered
// by its gateway in time, late, never or with an error. After each step the head unit must hold
// what the model says (hu/src/test/HfCallModel.h): one final result per command, within its bound;
// the gateway calls of the command on the call it names, on its own gateway; the indicators and the
// +CLCC list of the calls there are, in the mode the links make.
//
// CI runs kSequences sequences from seed 1. TARN_HF_SWEEP_SEQUENCES=N runs N of them (a longer
// run), TARN_HF_SWEEP_SEED=S runs the sequence of seed S alone; a failure names its seed and
// prints its steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bt/HuDeviceDb.h"
#include "debug/OSW_debugTest.h"
#include "hu/src/HfRouter.h"
#include "hu/src/test/HfCallModel.h"
#include "hu/src/test/HfGatewayStandIn.h"
#include "hu/src/test/TestPeers.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HfgPeer.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "util/TimeScale.h"
#include "util/tarn_time.h"

namespace callsweep {

using hfmodel::Command;
using hfmodel::Expectation;
using hfmodel::Mode;
using hfmodel::Side;
using hfmodel::State;
using hfstand::Answer;
using hfstand::GatewayStandIn;

// The count used when TARN_HF_SWEEP_SEQUENCES is unset or empty; a set TARN_HF_SWEEP_SEED
// overrides both.
constexpr uint64_t kSequences = 300;
// Steps drawn per sequence, after the link that opens it. A fault ends the sequence earlier, and a
// command still waiting after the last step gets one more passing of its bound.
constexpr int kSteps = 36;
// A call command's bound, in the whole seconds of the router's timer.
constexpr uint64_t kBoundMs = 30000;

// An unset and an empty variable both give `otherwise`. Text that does not begin with a number
// reads as 0, which for the seed means that no single seed was asked for.
uint64_t envNumber(const char* name, uint64_t otherwise) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return otherwise;
    }
    return std::strtoull(text, nullptr, 10);
}

// The comparison with OK and ERROR is exact, while rfind(..., 0) == 0 tests for a prefix, so "+CME
// ERROR: 3" is final and "+CLCC: 1,..." is not.
bool isFinal(const std::string& line) {
    return line == "OK" || line == "ERROR" || line.rfind("+CME ERROR: ", 0) == 0;
}

// The router, the phone's and the modem's stand-ins and the head unit on channel 0, run on one
// thread until nothing is left to run.
class Rig {
public:
    Rig() = default;
    ~Rig() { end(); }

    bool begin() {
        btkit::reset();
        btkit::setPumped(true);
        phone.reset();
        modem.reset();
        router = std::make_unique<HfRouter>(io, notifier, false);
        if (!router->activate(util::ConnectionMode::phoneAndNad, true)) {
            return false;
        }
        settle();
        btkit::hfgUnitConnect(0, hutest::kHeadUnit, hutest::kNoCodecNegotiation);
        settle();
        // What the head unit read while connecting is skipped, so that the check below sees only
        // the answer to AT+CMEE=1.
        read = btkit::hfgUnitReceived(0).size();
        // Asks for numbered +CME ERROR results. The sweep compares these codes; without them a
        // failed command would be answered with a plain ERROR.
        btkit::hfgUnitSend(0, "AT+CMEE=1");
        settle();
        return btkit::hfgUnitConnected(0) && heard() == std::vector<std::string>{"OK"};
    }
    void end() {
        // The router goes first, before the kit and the gateways it works with are reset. The
        // loops are then run without serving gateway calls, to clear what is left in them.
        router.reset();
        btkit::reset();
        phone.reset();
        modem.reset();
        settleLoops();
    }

    // Runs everything, serving the gateways' calls as `kindOf` says, until nothing is left.
    void settle() {
        // An answer served to the router can make it send its next call, so loops and gateways
        // take turns until a whole round does nothing. The limit turns an endless exchange into a
        // failure instead of a hang.
        for (int round = 0; round < 100000; ++round) {
            std::size_t ran = settleLoops();
            for (GatewayStandIn* g : {&phone, &modem}) {
                while (g->serve(kindOf, errorOf)) {
                    ++ran;
                    // Taken after each single call, so that `served` keeps the order in which
                    // calls were served across both gateways; the checks compare that order too.
                    for (auto& s : g->takeServed()) {
                        served.push_back(s);
                    }
                }
            }
            if (ran == 0) {
                return;
            }
        }
        ADD_FAILURE() << "the router never settles";
    }
    // Runs the kit and both loops until a round finds no work, and returns how much ran. settle()
    // needs the count to know whether its own round did anything.
    std::size_t settleLoops() {
        std::size_t ran = 0;
        // Reaching this limit is no failure in itself: the count returned is then above 0, and
        // settle() comes back for another round.
        for (int round = 0; round < 1000; ++round) {
            std::size_t now = btkit::pump();
            for (tarn::armi::IoService* loop : {&io, &peers.io()}) {
                // Restarted before each poll, because work may have been queued since the loop
                // last ran dry.
                loop->restart();
                now += loop->poll();
            }
            if (now == 0) {
                break;
            }
            ran += now;
        }
        return ran;
    }
    // The lines the head unit read since the last call.
    std::vector<std::string> heard() {
        // The kit gives the whole record each time, and `read` marks how far it was used: with 5
        // lines read and 7 recorded, the last two are returned. The min() keeps the start inside a
        // record that has become shorter than the mark.
        const auto all = btkit::hfgUnitReceived(0);
        std::vector<std::string> out(all.begin() + static_cast<long>(std::min(read, all.size())), all.end());
        read = all.size();
        return out;
    }
    GatewayStandIn& gateway(Side side) { return side == Side::phone ? phone : modem; }

    util::ScopedTimeScale unscaled{1.0};
    testkit::LoopThread peers{testkit::LoopThread::Mode::pumped};
    GatewayStandIn phone{peers, Side::phone, hutest::kGatewayPhone};
    GatewayStandIn modem{peers, Side::modem, bt::BtAddress("00:00:00:00:00:00")};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    HuDeviceDb db{io, testkit::root() + "/db/"};
    AudioSwitch audioSwitch{io};
    std::unique_ptr<HfRouter> router;
    std::size_t read = 0;
    // Gateway calls served and not yet compared. Sequence::takeServed() empties it, so each check
    // sees only the calls since the one before.
    std::vector<GatewayStandIn::Served> served;
    std::function<Answer(const testkit::FakeCall&)> kindOf = [](const testkit::FakeCall&) {
        return Answer::inTime;
    };
    std::function<hf::CmeError()> errorOf = [] { return hf::CmeError::opNotAllowed; };
};

// Puts a served call into the form of a model action, so that both are written by the same text()
// and can be compared as strings. How the call was answered takes no part in that.
std::string servedText(const GatewayStandIn::Served& s) {
    hfmodel::Action a;
    a.side = s.side;
    a.method = s.method;
    a.index = s.index;
    a.action = s.action;
    a.number = s.number;
    return a.text();
}

// One sequence of one seed.
class Sequence {
public:
    // Every draw of the sequence comes from this one generator, so the same seed gives the same
    // choices again as long as the draws are made in the same order. An added or removed draw
    // changes what each seed does.
    Sequence(Rig& rig, uint64_t seed) : m_rig(rig), m_random(seed) {}

    // The first disagreement with the model; empty when there was none.
    std::string run() {
        if (!m_rig.begin()) {
            return "the head unit could not connect";
        }
        // Only the first gateway call made while a command is being sent gets the answer drawn for
        // that command. Its further calls, and those the router makes at other times, are answered
        // in time. With `late` drawn for a command of two calls, the first is held and the second
        // stays to come.
        m_rig.kindOf = [this](const testkit::FakeCall&) {
            if (!m_sending || m_kindUsed) {
                return Answer::inTime;
            }
            m_kindUsed = true;
            return m_kind;
        };
        // The error is drawn when a call is served, from the sequence's own generator, so a replay
        // gives the same one.
        m_rig.errorOf = [this] {
            static const hf::CmeError errors[] = {hf::CmeError::opNotAllowed, hf::CmeError::noNetworkService,
                                                  hf::CmeError::invalidIndex, hf::CmeError::unknown};
            return errors[pick(4)];
        };
        // Each sequence starts from an attempt at both links, though link() may draw a modem whose
        // radio fails.
        link(util::ConnectionMode::phoneAndNad);
        for (int i = 0; i < kSteps && m_fault.empty(); ++i) {
            step();
        }
        // A command still waiting after the last step must get its final result as well, so its
        // bound is made to pass before the rig is taken down.
        if (m_fault.empty() && m_pending) {
            timePasses();
        }
        m_rig.end();
        return m_fault;
    }
    const std::string& log() const { return m_log; }

private:
    // A command sent but not yet finally answered. There is at most one, as step() draws no new
    // command while it is there. An empty `heldOn` means that no gateway holds a call of this
    // command: it waits behind an earlier call that is unanswered.
    struct Pending {
        Command command;
        std::optional<Side> heldOn;  // the gateway that holds its call
        // The calls still to come once the held one is answered in time, and whether the last of
        // them then waits behind an unanswered one.
        std::vector<hfmodel::Action> rest;
        bool waitsBehind = false;
        // Steps drawn since the command was sent; step() lets the bound pass once this exceeds 3.
        int steps = 0;
    };
    // What a step must do to the waiting command: leave it unanswered, let it go on with its
    // remaining calls because the gateway holding its call lost the link, or end it with an error.
    enum class Resolves { no, goesOn, ends };

    // Gives 0 to n - 1. For n = 0 it gives 0 without using up a draw.
    uint64_t pick(uint64_t n) { return n == 0 ? 0 : m_random() % n; }
    // True for the draws below `percent`: chance(10) holds for 0 to 9 of 0 to 99.
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
    void note(const std::string& line) { m_log += line + "\n"; }
    void fail(const std::string& what) {
        // Only the first fault is kept, since the model and the router may differ in everything
        // after it. The log gets it at the place where it happened.
        if (m_fault.empty()) {
            m_fault = what;
            note("  FAULT: " + what);
        }
    }
    hfmodel::View& view() { return m_view; }
    GatewayStandIn& phone() { return m_rig.phone; }
    GatewayStandIn& modem() { return m_rig.modem; }
    // The running count makes each number new within a sequence, 03011, then 03012, so that a call
    // in a list can be told from another by its number alone.
    std::string number() { return "0301" + std::to_string(++m_numbers); }

    // Steps ---------------------------------------------------------------------------------------

    void step() {
        // Each possible step with its weight. The list is made anew from the present state, so
        // that only steps which can happen now are drawn.
        std::vector<std::pair<int, std::function<void()>>> steps;
        const bool linked = m_view.mode() != Mode::none;
        // The command waits behind an unanswered call of an earlier one. The steps that make links
        // or drop the phone's are then left out; unlink() stays possible and must end the command.
        const bool waits = m_pending && !m_pending->heldOn;
        // A waiting command sees at most three other steps. The count goes to 1, 2 and 3 for
        // those, and the fourth time it is 4 and the bound passes.
        if (m_pending && ++m_pending->steps > 3) {
            timePasses();
            return;
        }
        if (!linked && !waits) {
            steps.emplace_back(6, [this] {
                // phoneAndNad stands twice, so half of the draws ask for both links and a quarter
                // for each single one.
                static const util::ConnectionMode modes[] = {
                    util::ConnectionMode::phoneAndNad, util::ConnectionMode::phoneAndNad,
                    util::ConnectionMode::phone, util::ConnectionMode::nad};
                link(modes[pick(4)]);
            });
        }
        if (linked) {
            steps.emplace_back(1, [this] { unlink(); });
        }
        if (phone().linked && !waits) {
            steps.emplace_back(2, [this] { phoneDrops(); });
        }
        if (!phone().linked && !waits) {
            steps.emplace_back(2, [this] { phoneReturns(); });
        }
        for (Side side : {Side::phone, Side::modem}) {
            GatewayStandIn& g = m_rig.gateway(side);
            // A phone may ring without a link, the modem only with one. A modem call that must be
            // turned away is left out while the modem still holds a hangUp unanswered: the
            // router's next hangUp would wait behind it, and incoming() expects to see it made.
            const bool canRing = (side == Side::phone || g.linked) && !g.book.has(hfmodel::isSetUp) &&
                                 g.book.calls.size() < 3 &&
                                 !(side == Side::modem && m_view.rejectsModemCall() && g.holds("hangUp"));
            if (canRing) {
                steps.emplace_back(3, [this, side] { incoming(side); });
            }
            if (g.book.hasState(State::dialing) || g.book.hasState(State::alerting)) {
                steps.emplace_back(3, [this, side] {
                    gatewayChange(side, "the far end answers", [](auto& b) { b.farAnswers(); });
                });
            }
            if (!g.book.calls.empty()) {
                steps.emplace_back(2, [this, side] {
                    auto& calls = m_rig.gateway(side).book.calls;
                    // Drawn when the step runs, then copied into the change as the gateway's own
                    // index, not the one the head unit knows the call by.
                    const uint8_t index = calls[pick(calls.size())].index;
                    gatewayChange(side, "the far end ends call " + std::to_string(index),
                                  [index](auto& b) { b.ends(index); });
                });
            }
            steps.emplace_back(1, [this, side] { network(side); });
        }
        if (phone().book.hasState(State::incoming) || phone().book.hasState(State::waiting)) {
            steps.emplace_back(2, [this] {
                gatewayChange(Side::phone, "the user answers on the phone", [](auto& b) { b.userAnswers(); });
            });
        }
        if (phone().book.hasState(State::active)) {
            steps.emplace_back(1, [this] {
                gatewayChange(Side::phone, "the user hangs up on the phone", [](auto& b) { b.hangUp(); });
            });
        }
        if (!phone().book.has(hfmodel::isSetUp) && phone().book.calls.size() < 3) {
            steps.emplace_back(1, [this] {
                const std::string n = number();
                gatewayChange(Side::phone, "the user dials " + n + " on the phone", [n](auto& b) {
                    if (!b.dial(n)) {
                        b.alert();
                    }
                });
            });
        }
        if (m_pending) {
            // While a command waits, no other is sent and time passes more often. Otherwise a
            // command, at weight 14, is the likeliest single step.
            steps.emplace_back(4, [this] { timePasses(); });
        } else {
            steps.emplace_back(14, [this] { command(); });
            steps.emplace_back(1, [this] { timePasses(); });
        }
        int total = 0;
        for (const auto& s : steps) {
            total += s.first;
        }
        // A weighted draw: with weights 6, 1 and 4 the total is 11. A draw of 8 passes the first
        // (8 - 6 = 2) and the second (2 - 1 = 1), and 1 < 4 takes the third. The total is never 0,
        // because the network steps are in every list.
        int at = static_cast<int>(pick(static_cast<uint64_t>(total)));
        for (const auto& s : steps) {
            if (at < s.first) {
                s.second();
                return;
            }
            at -= s.first;
        }
    }

    void link(util::ConnectionMode mode) {
        // The modem is drawn absent in one of ten links, so a request for both can end with the
        // phone alone.
        modem().present = !chance(10);
        const bool withPhone = mode != util::ConnectionMode::nad;
        m_served = withPhone ? phone().address : hutest::kSim;
        note(std::string("link ") + util::toString(mode) +
             (modem().present ? "" : " (the modem's radio fails)") +
             (phone().present ? "" : " (the phone is away)"));
        const unsigned long r = m_rig.router->createServiceLink(mode, m_served, false, false);
        // The request is only begun here, so PENDING is the one right answer. What came of it is
        // judged after settling, by the model's mode, indicators and list.
        if (r != BT_STATUS_PENDING) {
            fail("createServiceLink answered " + std::to_string(r));
        }
        settleAndCheck({});
    }
    void unlink() {
        note("unlink");
        const unsigned long r = m_rig.router->disconnectServiceLink();
        if (r != BT_STATUS_PENDING) {
            fail("disconnectServiceLink answered " + std::to_string(r));
        }
        // With every link gone, no gateway can still answer, so a waiting command must get its
        // error now and not at its bound.
        settleAndCheck({}, m_pending ? Resolves::ends : Resolves::no);
    }
    void phoneDrops() {
        note("the phone's link drops");
        // The phone is marked away before the drop is announced, and stays away until
        // phoneReturns().
        phone().present = false;
        phone().announceLink(false);
        // A command whose call the phone holds must go on with its other calls. One held by the
        // modem is not touched by this and must stay unanswered.
        settleAndCheck({}, m_pending && m_pending->heldOn == Side::phone ? Resolves::goesOn : Resolves::no);
    }
    void phoneReturns() {
        // A link of the device the router serves is taken; another one is sent away.
        const bool taken = m_view.mode() == Mode::none || m_served == phone().address;
        note(std::string("the phone comes back and links by itself") +
             (taken ? "" : " (not the served device)"));
        phone().present = true;
        phone().announceLink(true);
        settleAndCheck({});
        // Read after settling, so a link of another device may come up for a moment but must be
        // gone by now.
        if (phone().linked != taken) {
            fail(taken ? "the phone's own link was not taken" : "a link of a device not served was kept");
        }
        if (taken && m_view.mode() == Mode::none) {
            m_served = phone().address;
        }
    }
    void incoming(Side side) {
        const std::string n = number();
        std::vector<hfmodel::Action> internal;
        // Asked before the call enters the gateway's book, as the model decides from the calls
        // there were when the new one came. The hangUp that turns the call away is the router's
        // own, with no command of the head unit behind it.
        if (side == Side::modem && m_view.rejectsModemCall()) {
            hfmodel::Action reject;
            reject.side = Side::modem;
            reject.method = "hangUp";
            internal.push_back(reject);
        }
        note(std::string("a call from ") + n + " comes in on the " + hfmodel::sideName(side) +
             (internal.empty() ? "" : " (to be turned away)"));
        GatewayStandIn& g = m_rig.gateway(side);
        // The call is in the gateway's book before it rings, so that a router which reads the
        // calls on the ring finds it there.
        g.change([&n](hfstand::CallBook& b) { b.incoming(n); });
        g.ring();
        settleAndCheck(internal);
    }
    void gatewayChange(Side side, const std::string& what,
                       const std::function<void(hfstand::CallBook&)>& change) {
        note(what + " (" + hfmodel::sideName(side) + ")");
        m_rig.gateway(side).change(change);
        // A change made at the gateway is only to be followed: the router must make no gateway
        // call for it, and no waiting command may be answered by it.
        settleAndCheck({});
    }
    void network(Side side) {
        GatewayStandIn& g = m_rig.gateway(side);
        // The values run from 1 to 5. They are stored even when the gateway has no link, but an
        // event goes out only over a link.
        g.signal = static_cast<uint8_t>(1 + pick(5));
        if (side == Side::phone) {
            g.battery = static_cast<uint8_t>(1 + pick(5));
        }
        note(std::string("the ") + hfmodel::sideName(side) + "'s signal " + std::to_string(g.signal) +
             (side == Side::phone ? ", battery " + std::to_string(g.battery) : ""));
        if (g.linked) {
            hf::HfGwEvent signal(hf::HfGwEvents::indValue);
            signal.getParcels().add<hf::HfGwIndicatorValue>("indval") =
                hf::HfGwIndicatorValue(hf::HfGwIndicator::signal, g.signal);
            g.fake.broadcast(signal);
            if (side == Side::phone) {
                hf::HfGwEvent battery(hf::HfGwEvents::indValue);
                battery.getParcels().add<hf::HfGwIndicatorValue>("indval") =
                    hf::HfGwIndicatorValue(hf::HfGwIndicator::battCharg, g.battery);
                g.fake.broadcast(battery);
            }
        }
        settleAndCheck({});
    }
    void timePasses() {
        note("the bound passes");
        // The order matters: the clock moves and the router settles first, so that its timer ends
        // the command, and only then do the late answers arrive. The lines of both are read
        // together below, so an answer that comes too late and causes a second final result is
        // caught.
        tarn_time_advance_ms(kBoundMs);
        m_rig.settle();
        phone().answerLate();
        modem().answerLate();
        settleAndCheck({}, m_pending ? Resolves::ends : Resolves::no);
        if (m_pending) {
            fail(m_pending->command.line() + " had no answer within its bound");
        }
    }

    // A command of the head unit -------------------------------------------------------------------

    Command randomCommand() {
        Command c;
        // Of 20 draws 3 answer, 3 hang up, 2 dial, 1 redials, 8 hold, 2 list the calls and 1 reads
        // the indicators.
        const uint64_t r = pick(20);
        if (r < 3) {
            c.kind = Command::answer;
        } else if (r < 6) {
            c.kind = Command::hangUp;
        } else if (r < 8) {
            c.kind = Command::dial;
            c.number = number();
        } else if (r < 9) {
            c.kind = Command::redial;
        } else if (r < 17) {
            c.kind = Command::hold;
            c.action = static_cast<uint8_t>(pick(5));
            // Only hold actions 1 and 2 are drawn with a call named, in half of the cases; index 0
            // names none.
            if ((c.action == 1 || c.action == 2) && chance(50)) {
                const auto& shown = m_view.shown();
                // Mostly a call from the head unit's list. With an empty list, or one time in ten,
                // it is any index from 1 to 4, so that commands naming a call that is not there
                // are tried too.
                c.index = shown.empty() || chance(10) ? static_cast<uint8_t>(1 + pick(4))
                                                      : shown[pick(shown.size())].index;
            }
        } else if (r < 19) {
            c.kind = Command::listCalls;
        } else {
            c.kind = Command::readIndicators;
        }
        return c;
    }

    void command() {
        const Command c = randomCommand();
        // Asked before the command is sent, because the gateways' answers change the calls that
        // the expectation rests on.
        const Expectation e = m_view.expect(c);
        // Of 12 draws 6 are in time, 2 errors, 2 late and 2 never. The draw is made for each
        // command, also for one that makes no gateway call and so has no use for it.
        static const Answer kinds[] = {Answer::inTime, Answer::inTime, Answer::inTime, Answer::inTime,
                                       Answer::inTime, Answer::inTime, Answer::error,  Answer::error,
                                       Answer::late,   Answer::late,   Answer::never,  Answer::never};
        m_kind = kinds[pick(12)];
        m_kindUsed = false;
        phone().answerFirst = chance(50);
        modem().answerFirst = chance(50);
        std::string expected;
        for (const auto& a : e.actions) {
            expected += " " + a.text();
        }
        note("the head unit sends " + c.line() + " (answered " + hfstand::answerName(m_kind) + "; expects" +
             (e.ownError >= 0 ? " +CME ERROR: " + std::to_string(e.ownError) : expected) +
             (e.waitsBehind ? ", then waits behind an unanswered one" : "") + ")");
        // Set only while this command is sent and settled, so that the drawn answer cannot fall on
        // a call of another step.
        m_sending = true;
        btkit::hfgUnitSend(0, c.line());
        m_rig.settle();
        m_sending = false;

        // The calls it made: those expected, up to the first one not answered in time.
        const auto served = takeServed();
        std::size_t n = 0;
        bool open = e.waitsBehind;
        std::optional<Side> heldOn;
        std::string result;
        for (; n < e.actions.size() && n < served.size(); ++n) {
            if (servedText(served[n]) != e.actions[n].text()) {
                break;
            }
            // A call held unanswered stops the command here. `n` is moved past it, so that the
            // actions from `n` on are those still to come.
            if (served[n].kind == Answer::late || served[n].kind == Answer::never) {
                open = true;
                heldOn = served[n].side;
                ++n;
                break;
            }
            // Overwritten by each answered call, so the last one decides: an error on the first of
            // two calls and OK on the second gives OK.
            result = served[n].ok
                         ? "OK"
                         : "+CME ERROR: " +
                               std::to_string(hfmodel::cmeCode(static_cast<uint8_t>(served[n].error)));
        }
        // With two actions expected, one call served is enough if it is held (n = 1, open), but
        // not if it was answered in time. A call beyond those expected, or a different one, leaves
        // `n` short of served.size().
        const bool allMade = n == e.actions.size() || (open && n == served.size());
        if (n != served.size() || !allMade) {
            std::string got;
            for (const auto& s : served) {
                got += " " + servedText(s);
            }
            fail(c.line() + " made the gateway calls [" + got + " ] instead of [" + expected + " ]");
            return;
        }
        if (e.ownError >= 0) {
            result = "+CME ERROR: " + std::to_string(e.ownError);
        }
        const auto lines = m_rig.heard();
        std::vector<std::string> finals;
        std::vector<std::string> info;
        for (const auto& l : lines) {
            // Other lines, such as indicator reports, are passed over here; afterStep() judges the
            // indicators by the values the kit holds.
            if (isFinal(l)) {
                finals.push_back(l);
            } else if (l.rfind("+CLCC:", 0) == 0 || l.rfind("+CIND:", 0) == 0) {
                info.push_back(l);
            }
        }
        if (open) {
            if (!finals.empty()) {
                fail(c.line() + " was answered " + finals[0] + " before its gateway answered");
                return;
            }
            // `rest` starts after the held call. settleAndCheck() needs it when the link of the
            // gateway holding that call goes.
            m_pending = Pending{
                c, heldOn, {e.actions.begin() + static_cast<long>(n), e.actions.end()}, e.waitsBehind, 0};
            afterStep();
            return;
        }
        if (c.kind == Command::listCalls) {
            checkList(info, finals, c.line());
        } else if (c.kind == Command::readIndicators) {
            // The leading 0 puts the values at [1] to [7], where the kit has them, so seven values
            // make a size of 8. "+CIND: 1,0,0,0,5,4,0" becomes 0,1,0,0,0,5,4,0. Without exactly
            // one +CIND line the size stays 1 and the check fails.
            std::vector<uint8_t> read{0};
            if (info.size() == 1) {
                std::istringstream in(info[0].substr(info[0].find(' ') + 1));
                for (std::string v; std::getline(in, v, ',');) {
                    read.push_back(static_cast<uint8_t>(std::stoi(v)));
                }
            }
            if (finals != std::vector<std::string>{"OK"} || read.size() != 8) {
                fail("AT+CIND? heard " + joined(lines));
            } else {
                checkIndicators(read, "AT+CIND?");
            }
        } else if (finals != std::vector<std::string>{result}) {
            fail(c.line() + " was answered [" + joined(finals) + "] instead of [" + result + "]");
        }
        afterStep();
    }

    // Checks -------------------------------------------------------------------------------------------

    static std::string joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) {
            out += (out.empty() ? "" : " | ") + l;
        }
        return out;
    }

    std::vector<GatewayStandIn::Served> takeServed() {
        std::vector<GatewayStandIn::Served> out;
        // The swap leaves the rig's list empty for the next step.
        out.swap(m_rig.served);
        return out;
    }

    // Settles a step that sends no command, then checks it: the gateway calls the router made of
    // its own, and what a waiting command hears. When its held call is answered as its link goes,
    // the router goes on with the command's other calls, and the last one answers; when its bound
    // passes, or every link goes, it gets an error.
    void settleAndCheck(std::vector<hfmodel::Action> expected, Resolves resolves = Resolves::no) {
        std::string result;
        const bool goesOn = m_pending && resolves == Resolves::goesOn;
        if (goesOn) {
            bool waits = m_pending->waitsBehind;
            // The remaining calls are expected up to the first whose method its gateway already
            // holds unanswered, as that one cannot be made yet. If it is the first of them, no
            // call is expected at all.
            for (const auto& a : m_pending->rest) {
                if (m_rig.gateway(a.side).holds(a.method)) {
                    waits = true;
                    break;
                }
                expected.push_back(a);
            }
            if (waits) {
                // The command stays in m_pending with no gateway holding its call, so step() then
                // treats it as waiting, and a final result heard in this step is a fault.
                m_pending->heldOn.reset();  // it now waits behind an unanswered one, until its bound
                m_pending->rest.clear();
                resolves = Resolves::no;
            }
        }
        m_rig.settle();
        const auto served = takeServed();
        std::string got;
        std::string want;
        for (const auto& s : served) {
            got += " " + servedText(s);
            // The last call served leaves its result here; it is what a command that went on must
            // be answered with.
            result = s.ok ? "OK"
                          : "+CME ERROR: " + std::to_string(hfmodel::cmeCode(static_cast<uint8_t>(s.error)));
        }
        for (const auto& a : expected) {
            want += " " + a.text();
        }
        // One comparison covers the calls, their sides and arguments, and their order.
        if (got != want) {
            fail("the router made the gateway calls [" + got + " ] instead of [" + want + " ]");
            return;
        }
        std::vector<std::string> finals;
        for (const auto& l : m_rig.heard()) {
            if (isFinal(l)) {
                finals.push_back(l);
            }
        }
        if (m_pending && resolves != Resolves::no) {
            // Exactly one final result must come. After remaining calls it equals the last one's
            // result; where none remained, or the bound passed, or all links went, it may be any
            // error but not OK.
            const bool fits = finals.size() == 1 &&
                              (goesOn && !m_pending->rest.empty() ? finals[0] == result : finals[0] != "OK");
            if (!fits) {
                fail(m_pending->command.line() + " got [" + joined(finals) + "] as " +
                     (goesOn ? "its gateway's link went" : "its bound passed or the links went"));
                return;
            }
            note("  answered " + finals[0]);
            m_pending.reset();
        } else if (!finals.empty()) {
            // This also catches a second result for a command already answered, for instance when
            // its gateway's late answer arrives after the bound.
            fail("the head unit heard [" + joined(finals) + "] with no command of its own waiting for it");
            return;
        }
        afterStep();
    }

    // The model follows the gateways; the head unit's indicators and list must agree with it.
    void afterStep() {
        // The model is brought up to date only after the router has settled. The next step and the
        // next command's expectation both start from this view.
        m_view.update(phone().state(), modem().state());
        std::string calls;
        for (const auto& s : m_view.shown()) {
            calls += " [" + s.text() + " " + hfmodel::sideName(s.side) + "]";
        }
        note("  mode " + std::string(hfmodel::modeName(m_view.mode())) + ", calls" + calls);
        if (!m_fault.empty()) {
            return;
        }
        // Read from the kit without sending anything, so the indicators are checked even while a
        // command waits.
        if (!checkIndicators(btkit::hfgIndicators(0), "the head unit's indicators")) {
            return;
        }
        // Left out while a command waits, because this check is a command itself and its lines
        // would mix with the answer still to come.
        if (!m_pending) {
            btkit::hfgUnitSend(0, "AT+CLCC");
            m_rig.settle();
            // The list must come from what the router already knows: asking a gateway for it is a
            // fault.
            if (!takeServed().empty()) {
                fail("AT+CLCC made a gateway call");
                return;
            }
            std::vector<std::string> info;
            std::vector<std::string> finals;
            for (const auto& l : m_rig.heard()) {
                if (isFinal(l)) {
                    finals.push_back(l);
                } else if (l.rfind("+CLCC:", 0) == 0) {
                    info.push_back(l);
                }
            }
            checkList(info, finals, "the check's AT+CLCC");
        }
    }

    // Kit indicators 1 to 7 (at [1] to [7]) against the model, where the model knows them.
    bool checkIndicators(const std::vector<uint8_t>& kit, const std::string& what) {
        std::array<bool, 7> known{};
        const auto want = m_view.indicators(&known);
        // Where the model is decided this equals `want`, so the second comparison below allows
        // nothing more.
        const auto other = m_view.undecided() ? m_view.alternativeIndicators() : want;
        hfmodel::Indicators have{};
        hfmodel::Indicators masked{};
        hfmodel::Indicators otherMasked{};
        for (std::size_t i = 0; i < 7; ++i) {
            // An indicator the model does not know is 0 on all sides and cannot differ. The kit
            // counts from 1: battery charge is want[4] and kit[5].
            have[i] = known[i] ? kit[i + 1] : 0;
            masked[i] = known[i] ? want[i] : 0;
            otherMasked[i] = known[i] ? other[i] : 0;
        }
        if (have != masked && have != otherMasked) {
            fail(what + " are " + hfmodel::text(have) + " instead of " + hfmodel::text(masked));
            return false;
        }
        return true;
    }

    static std::vector<std::string> clcc(const std::vector<hfmodel::Shown>& list) {
        std::vector<std::string> out;
        for (const auto& s : list) {
            // An incoming call with index 1 from 03011 gives +CLCC: 1,1,4,0,0,"03011",129.
            out.push_back("+CLCC: " + s.text() + ",129");
        }
        return out;
    }

    void checkList(const std::vector<std::string>& info, const std::vector<std::string>& finals,
                   const std::string& what) {
        const auto want = clcc(m_view.shown());
        if (m_view.undecided() && info != want && info == clcc(m_view.alternative())) {
            // From here on the list that was shown counts, so later commands are expected to name
            // calls by its indexes.
            m_view.takeAlternative();
        } else if (info != want || finals != std::vector<std::string>{"OK"}) {
            // The list is compared line by line, so the order of the calls counts as well as their
            // contents, and a single OK must close it.
            fail(what + " listed [" + joined(info) + " / " + joined(finals) + "] instead of [" +
                 joined(want) + " / OK]");
        }
    }

    Rig& m_rig;
    std::mt19937_64 m_random;
    hfmodel::View m_view;
    std::string m_log;
    std::string m_fault;
    std::optional<Pending> m_pending;
    // The address given with the last link request. phoneReturns() compares the phone with it to
    // tell whether a link the phone makes by itself is to be kept.
    bt::BtAddress m_served;
    int m_numbers = 0;
    bool m_sending = false;
    // Set once the first gateway call has taken m_kind; cleared for each new command.
    bool m_kindUsed = false;
    Answer m_kind = Answer::inTime;
};

TEST(HfCallSweep, TheHeadUnitSeesTheCallsThereAreAndEachCommandActsOnWhatItNames) {
    // 0 stands for no seed given, so the sweep begins at seed 1. A seed of 41 runs from 41 up to
    // but not including 42, whatever number of sequences is asked for.
    const uint64_t only = envNumber("TARN_HF_SWEEP_SEED", 0);
    const uint64_t first = only != 0 ? only : 1;
    const uint64_t count = only != 0 ? 1 : envNumber("TARN_HF_SWEEP_SEQUENCES", kSequences);
    // The router's log of a sequence replayed alone is printed with its failure.
    std::unique_ptr<oswtest::LogCapture> log;
    if (only != 0) {
        log = std::make_unique<oswtest::LogCapture>();
    }
    // One rig serves all sequences; begin() and end() of each bring it back to a fresh state.
    Rig rig;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        Sequence sequence(rig, seed);
        const std::string fault = sequence.run();
        if (log && !fault.empty()) {
            log->print();
        }
        // With TARN_HF_SWEEP_ALL set, even to nothing, the sweep prints one line for each faulty
        // seed and goes on. Such a fault is only printed and not reported to gtest, so this is for
        // finding which seeds to replay.
        if (!fault.empty() && std::getenv("TARN_HF_SWEEP_ALL") != nullptr) {
            std::printf("SEED %llu: %s\n", static_cast<unsigned long long>(seed), fault.c_str());
            continue;
        }
        if (!fault.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << fault << "\nreplay: TARN_HF_SWEEP_SEED=" << seed
                          << "\n"
                          << sequence.log();
            // Without that variable the first faulty seed ends the sweep, so that the output holds
            // the steps of one sequence only.
            return;
        }
    }
}

}  // namespace callsweep
