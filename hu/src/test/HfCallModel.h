// What the head unit must see of the calls on the phone and on the modem, apart from the
// hands-free router that shows them: the connection mode the two links make, the calls listed
// with the head unit's own indexes, the indicators that describe that list, and where each call
// command of the head unit goes. The judge of the router's call sweep.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace hfmodel {

enum class Side : uint8_t { phone, modem };
const char* sideName(Side side);

// The call states of +CLCC.
enum class State : uint8_t { active = 0, held = 1, dialing = 2, alerting = 3, incoming = 4, waiting = 5 };

bool isEstablished(State state);  // active or held
bool isSetUp(State state);        // dialing, alerting, incoming or waiting

struct Call {
    uint8_t index = 0;  // the gateway's own
    uint8_t dir = 0;    // 0 outgoing, 1 incoming
    State state = State::active;
    uint8_t multiparty = 0;
    std::string number;
};

// One gateway as the unit must count it.
struct Gateway {
    bool linked = false;  // its hands-free link with the unit is up
    std::vector<Call> calls;
    uint8_t service = 0;
    uint8_t signal = 0;
    uint8_t roam = 0;
    uint8_t battery = 0;
    // The methods of call commands it holds unanswered: the next call of one waits behind it.
    std::set<std::string> unanswered;
};

enum class Mode : uint8_t { none = 0, phone = 1, modem = 2, both = 3 };
const char* modeName(Mode mode);

// A call as the head unit's list shows it.
struct Shown {
    uint8_t index = 0;  // the number the head unit names it by
    Side side = Side::phone;
    uint8_t gatewayIndex = 0;
    uint8_t dir = 0;
    State state = State::active;
    uint8_t multiparty = 0;
    std::string number;

    bool operator==(const Shown& o) const {
        return index == o.index && dir == o.dir && state == o.state && multiparty == o.multiparty &&
               number == o.number;
    }
    // As +CLCC gives it: "index,dir,state,mode,multiparty,"number"".
    std::string text() const;
};

// The audio gateway's indicators in the order of +CIND: service, call, callsetup, callheld,
// battchg, signal, roam.
using Indicators = std::array<uint8_t, 7>;
std::string text(const Indicators& indicators);

// call, callsetup and callheld of a list of calls, as the hands-free profile defines them.
std::array<uint8_t, 3> callIndicators(const std::vector<State>& states);

// A command of the head unit.
struct Command {
    enum Kind : uint8_t { answer, hangUp, dial, redial, hold, listCalls, readIndicators };
    Kind kind = answer;
    uint8_t action = 0;  // hold: 0 to 4
    uint8_t index = 0;   // hold: the call it names (the head unit's index), 0 for none
    std::string number;  // dial
    std::string line() const;
};

// A call the router must make to a gateway for a command.
struct Action {
    Side side = Side::phone;
    std::string method;  // answerCall, hangUp, dialNumber, redial, performCallHoldAction
    uint8_t index = 0;
    uint8_t action = 0;
    std::string number;
    bool operator==(const Action& o) const {
        return side == o.side && method == o.method && index == o.index && action == o.action &&
               number == o.number;
    }
    std::string text() const;
};

// What a command must do: the gateway calls in order, each later one only once the one before it
// was answered in time; or the router's own error with no gateway call.
struct Expectation {
    std::vector<Action> actions;
    int ownError = -1;  // the +CME ERROR code the router answers by itself
    // The last action's method is still unanswered on its gateway: that call is not made again,
    // and the command ends with an error at its bound.
    bool waitsBehind = false;
};

class View {
public:
    // The gateways as they are now: the list follows them, and each call that stays in it keeps
    // the head unit's index it had.
    void update(const Gateway& phone, const Gateway& modem);
    Mode mode() const { return m_mode; }
    const std::vector<Shown>& shown() const { return m_shown; }
    // The indicators the head unit must hold; the network and battery ones only where a linked
    // gateway gives them (`known` false for the others).
    Indicators indicators(std::array<bool, 7>* known = nullptr) const;
    // Where the list and the indicators were made to disagree (the modem only dials or alerts while
    // the phone has an established call: the list leaves the phone's calls out, the call indicator
    // shows them) either is taken: the alternative is the list with the phone's established calls.
    bool undecided() const { return !m_alternative.empty(); }
    const std::vector<Shown>& alternative() const { return m_alternative; }
    Indicators alternativeIndicators() const;
    // The head unit was shown the alternative: its indexes count from now on.
    void takeAlternative() { m_shown = m_alternative; }
    Expectation expect(const Command& command) const;
    // The side that owns the calls: commands that name no call go to it.
    Side callSide() const;
    // The router turns away a modem call coming in while the phone holds an active and a held call.
    bool rejectsModemCall() const;

private:
    std::vector<Shown> mergedList(bool phoneBesideDialling) const;
    static void keepIndexes(std::vector<Shown>& now, const std::vector<Shown>& previous);
    Indicators indicatorsOf(const std::vector<Shown>& list, std::array<bool, 7>* known) const;
    Expectation holdExpectation(const Command& command) const;

    Mode m_mode = Mode::none;
    Gateway m_phone;
    Gateway m_modem;
    std::vector<Shown> m_shown;
    std::vector<Shown> m_alternative;
};

// The +CME ERROR code the head unit gets for a gateway's error (hf::CmeError's value).
int cmeCode(uint8_t error);

}  // namespace hfmodel
