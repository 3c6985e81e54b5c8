/*
 * Works out which calls and indicator values a hands-free client should see when a phone and a
 * modem are served through one link, and which gateway calls an AT command should lead to.
 * update() comes first: it stores the state of both gateways and rebuilds the shown list, and the
 * const methods answer from what it left. While both are linked, call indexes carry on from the
 * previous update, so the updates have to be given in order with none left out. It is a plain
 * calculation on copied state and talks to no gateway.
 */
#include "hu/src/test/HfCallModel.h"

#include <algorithm>

namespace hfmodel {

namespace {

bool any(const std::vector<Call>& calls, bool (*is)(State)) {
    return std::any_of(calls.begin(), calls.end(), [is](const Call& c) { return is(c.state); });
}

bool ringing(State state) {
    return state == State::incoming || state == State::waiting;
}

// The index starts as the gateway's own and may be changed by keepIndexes(); gatewayIndex stays,
// since a hold command has to be sent with it.
Shown shownOf(Side side, const Call& call) {
    Shown s;
    s.side = side;
    s.index = call.index;
    s.gatewayIndex = call.index;
    s.dir = call.dir;
    s.state = call.state;
    s.multiparty = call.multiparty;
    s.number = call.number;
    return s;
}

// The +CME ERROR codes of 3GPP TS 27.007 for hf::CmeError 0 to 20; any later value is 100.
constexpr std::array<int, 21> kCmeCodes = {1,  3,  4,  5,  10, 11, 12, 13, 14, 16, 17,
                                           18, 20, 21, 23, 24, 25, 26, 27, 30, 32};

constexpr int kNoConnection = 1;
constexpr int kOpNotAllowed = 3;
constexpr int kInvalidIndex = 21;

}  // namespace

const char* sideName(Side side) {
    return side == Side::phone ? "phone" : "modem";
}

const char* modeName(Mode mode) {
    switch (mode) {
        case Mode::phone:
            return "phone only";
        case Mode::modem:
            return "modem only";
        case Mode::both:
            return "phone and modem";
        default:
            return "none";
    }
}

bool isEstablished(State state) {
    return state == State::active || state == State::held;
}

bool isSetUp(State state) {
    return !isEstablished(state);
}

std::string Shown::text() const {
    return std::to_string(index) + "," + std::to_string(dir) + "," + std::to_string(static_cast<int>(state)) +
           ",0," + std::to_string(multiparty) + ",\"" + number + "\"";
}

std::string text(const Indicators& indicators) {
    std::string out;
    for (std::size_t i = 0; i < indicators.size(); ++i) {
        out += (i ? "," : "") + std::to_string(indicators[i]);
    }
    return out;
}

// Returns the call, call set-up and held values. Active and waiting give 1,1,0; active and held
// give 1,0,1; held alone gives 1,0,2.
std::array<uint8_t, 3> callIndicators(const std::vector<State>& states) {
    bool active = false;
    bool held = false;
    uint8_t setup = 0;
    for (State s : states) {
        active = active || s == State::active;
        held = held || s == State::held;
        if (setup == 0) {
            setup = ringing(s) ? 1 : s == State::dialing ? 2 : s == State::alerting ? 3 : 0;
        }
    }
    return {static_cast<uint8_t>(active || held ? 1 : 0), setup,
            static_cast<uint8_t>(held ? (active ? 1 : 2) : 0)};
}

std::string Command::line() const {
    switch (kind) {
        case answer:
            return "ATA";
        case hangUp:
            return "AT+CHUP";
        case dial:
            return "ATD" + number + ";";
        case redial:
            return "AT+BLDN";
        case hold:
            // The index is appended straight to the action: action 1 with index 2 gives
            // AT+CHLD=12, and index 0 gives AT+CHLD=1.
            return "AT+CHLD=" + std::to_string(action) + (index != 0 ? std::to_string(index) : "");
        case listCalls:
            return "AT+CLCC";
        default:
            return "AT+CIND?";
    }
}

std::string Action::text() const {
    std::string out = std::string(sideName(side)) + "." + method;
    if (method == "performCallHoldAction") {
        out += "(" + std::to_string(index) + "," + std::to_string(action) + ")";
    } else if (method == "dialNumber") {
        out += "(" + number + ")";
    }
    return out;
}

int cmeCode(uint8_t error) {
    // The table is read by position, so its order has to follow the enum: 13 gives 21, 20 gives
    // 32, 21 gives 100.
    return error < kCmeCodes.size() ? kCmeCodes[error] : 100;
}

// Phone and modem: the modem's calls, and the phone's only where the head unit can take them
// beside the modem's. A talking modem hides the phone's calls; a ringing modem shows beside the
// phone's established calls, as a waiting call; a modem that only dials or alerts hides them
// (unless `phoneBesideDialling`). The phone's calls in set-up never show beside the modem's.
std::vector<Shown> View::mergedList(bool phoneBesideDialling) const {
    std::vector<Shown> list;
    // With no modem call, the phone's calls are shown as they are, those in set-up too.
    if (m_modem.calls.empty()) {
        for (const Call& c : m_phone.calls) {
            list.push_back(shownOf(Side::phone, c));
        }
        return list;
    }
    const bool phoneTalks = any(m_phone.calls, isEstablished);
    const bool modemTalks = any(m_modem.calls, isEstablished);
    const bool modemRings = any(m_modem.calls, ringing) && !modemTalks;
    for (const Call& c : m_modem.calls) {
        list.push_back(shownOf(Side::modem, c));
        if (modemRings && phoneTalks && ringing(c.state)) {
            list.back().state = State::waiting;
        }
    }
    // With the phone active and the modem dialling, the list holds the modem's call alone, and
    // both calls when phoneBesideDialling is set.
    if ((modemRings || (phoneBesideDialling && !modemTalks)) && phoneTalks) {
        for (const Call& c : m_phone.calls) {
            if (isEstablished(c.state)) {
                list.push_back(shownOf(Side::phone, c));
            }
        }
    }
    return list;
}

// Each call that stays keeps its index; new calls take the lowest free one, the modem's first.
void View::keepIndexes(std::vector<Shown>& now, const std::vector<Shown>& previous) {
    // Calls are matched by side and gateway index. If the phone's call held index 1 and the modem
    // starts to ring, the modem's comes first in the list but gets 2, and the sort puts the
    // phone's back in front.
    std::vector<bool> kept(now.size(), false);
    std::set<uint8_t> taken;
    for (std::size_t i = 0; i < now.size(); ++i) {
        for (const Shown& p : previous) {
            if (p.side == now[i].side && p.gatewayIndex == now[i].gatewayIndex) {
                now[i].index = p.index;
                kept[i] = true;
                taken.insert(p.index);
                break;
            }
        }
    }
    // A second pass, because an index is known to be free only once the calls that stay have
    // claimed theirs.
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (!kept[i]) {
            uint8_t free = 1;
            while (taken.count(free) != 0) {
                ++free;
            }
            now[i].index = free;
            taken.insert(free);
        }
    }
    std::sort(now.begin(), now.end(), [](const Shown& a, const Shown& b) { return a.index < b.index; });
}

void View::update(const Gateway& phone, const Gateway& modem) {
    // Read before m_mode is overwritten, as the old mode decides below whether indexes carry over.
    const Mode before = m_mode;
    m_phone = phone;
    m_modem = modem;
    // Relies on the Mode values being bits: none 0, phone 1, modem 2, both 3.
    m_mode = static_cast<Mode>((phone.linked ? 1 : 0) | (modem.linked ? 2 : 0));
    m_alternative.clear();
    if (m_mode != Mode::both) {
        m_shown.clear();
        if (m_mode != Mode::none) {
            for (const Call& c : (m_mode == Mode::phone ? phone : modem).calls) {
                m_shown.push_back(shownOf(m_mode == Mode::phone ? Side::phone : Side::modem, c));
            }
        }
        return;
    }
    // Indexes given while one gateway was linked are not carried over; numbering starts afresh
    // when the second links.
    const std::vector<Shown> previous = before == Mode::both ? m_shown : std::vector<Shown>{};
    m_shown = mergedList(false);
    keepIndexes(m_shown, previous);
    std::vector<Shown> alternative = mergedList(true);
    // The flag can only add phone calls to the list, so equal sizes mean equal lists, and no
    // alternative is kept.
    if (alternative.size() != m_shown.size()) {
        keepIndexes(alternative, previous);
        m_alternative = alternative;
    }
}

Indicators View::indicatorsOf(const std::vector<Shown>& list, std::array<bool, 7>* known) const {
    std::vector<State> states;
    for (const Shown& s : list) {
        states.push_back(s.state);
    }
    const auto call = callIndicators(states);
    // The order is service, call, call set-up, held, battery, signal, roam. The three call values
    // count as known even with no gateway linked, the others once a linked gateway supplies them.
    Indicators out{0, call[0], call[1], call[2], 0, 0, 0};
    std::array<bool, 7> k{false, true, true, true, false, false, false};
    // The network comes from the modem wherever it is linked, the battery from the phone; with
    // the modem alone the battery shows full.
    const Gateway* network = m_modem.linked ? &m_modem : m_phone.linked ? &m_phone : nullptr;
    if (network != nullptr) {
        out[0] = network->service;
        out[5] = network->signal;
        out[6] = network->roam;
        k[0] = k[5] = k[6] = true;
    }
    if (m_phone.linked || m_modem.linked) {
        out[4] = m_phone.linked ? m_phone.battery : 5;
        k[4] = true;
    }
    if (known != nullptr) {
        *known = k;
    }
    return out;
}

Indicators View::indicators(std::array<bool, 7>* known) const {
    return indicatorsOf(m_shown, known);
}

Indicators View::alternativeIndicators() const {
    // Without an alternative the list is empty, so the call values are 0 rather than those of the
    // shown list.
    return indicatorsOf(m_alternative, nullptr);
}

// With both linked the modem is chosen unless the phone alone has calls, so a dial with no call
// anywhere goes to the modem.
Side View::callSide() const {
    if (m_mode == Mode::phone) {
        return Side::phone;
    }
    if (m_mode == Mode::modem || !m_modem.calls.empty() || m_phone.calls.empty()) {
        return Side::modem;
    }
    return Side::phone;
}

// True while both are linked, the phone has an active and a held call and none in set-up, and the
// modem has no established one. Whether the modem rings is not checked here.
bool View::rejectsModemCall() const {
    if (m_mode != Mode::both || any(m_modem.calls, isEstablished)) {
        return false;
    }
    const auto phone = [&] {
        std::vector<State> states;
        for (const Call& c : m_phone.calls) {
            states.push_back(c.state);
        }
        return callIndicators(states);
    }();
    return phone[0] == 1 && phone[1] == 0 && phone[2] == 1;
}

Expectation View::holdExpectation(const Command& command) const {
    Expectation e;
    Action a;
    a.method = "performCallHoldAction";
    a.action = command.action;
    if (m_mode != Mode::both) {
        a.side = callSide();
        a.index = command.index;
        e.actions.push_back(a);
        return e;
    }
    if (command.index != 0) {
        // It acts on the call it names only, on that call's gateway, by that gateway's index.
        for (const Shown& s : m_shown) {
            // If the shown call 2 is the modem's own call 1, action 1 on index 2 becomes
            // modem.performCallHoldAction(1,1).
            if (s.index == command.index) {
                a.side = s.side;
                a.index = s.gatewayIndex;
                e.actions.push_back(a);
                return e;
            }
        }
        e.ownError = kInvalidIndex;
        return e;
    }
    // Taking the modem's call in set-up while the phone has one: the phone's call ends first.
    const bool takesOther = command.action == 1 || command.action == 2;
    if (takesOther && any(m_phone.calls, isEstablished) && any(m_modem.calls, isSetUp)) {
        Action end;
        end.side = Side::phone;
        end.method = "hangUp";
        e.actions.push_back(end);
        a.side = Side::modem;
        e.actions.push_back(a);
        return e;
    }
    a.side = callSide();
    e.actions.push_back(a);
    return e;
}

Expectation View::expect(const Command& command) const {
    Expectation e;
    // Both are answered from the shown state, so neither an action nor an error is expected, even
    // with no gateway linked.
    if (command.kind == Command::listCalls || command.kind == Command::readIndicators) {
        return e;
    }
    if (m_mode == Mode::none) {
        e.ownError = command.kind == Command::answer ? kOpNotAllowed : kNoConnection;
        return e;
    }
    if (command.kind == Command::hold) {
        e = holdExpectation(command);
    } else {
        Action a;
        a.side = callSide();
        a.method = command.kind == Command::answer   ? "answerCall"
                   : command.kind == Command::hangUp ? "hangUp"
                   : command.kind == Command::dial   ? "dialNumber"
                                                     : "redial";
        a.number = command.number;
        e.actions.push_back(a);
    }
    // Cuts the list at the first action whose gateway still owes an answer to the same method. For
    // hangUp on the phone and then a hold on the modem, an open hold leaves the hangUp, an open
    // hangUp leaves nothing.
    for (std::size_t i = 0; i < e.actions.size(); ++i) {
        const Gateway& g = e.actions[i].side == Side::phone ? m_phone : m_modem;
        if (g.unanswered.count(e.actions[i].method) != 0) {
            e.actions.resize(i);
            e.waitsBehind = true;
            break;
        }
    }
    return e;
}

}  // namespace hfmodel
