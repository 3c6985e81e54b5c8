/*
 * Converts test actions between three forms: Action values, two-byte codes and readable text.
 * Decoding maps an operation byte and an argument byte to an Action, so a raw byte buffer becomes
 * a list of steps, while the functions in step build the same actions by hand. Encoding has no bit
 * layout of its own: it searches for an argument whose decoded action has the same text. A change
 * to decode or text therefore also changes what encode produces.
 */
#include "telsg/src/test/ConnectionSteps.h"

#include <iterator>
#include <stdexcept>

namespace telsgtest {

// Selected by position through (arg >> 1) % 6, so reordering entries changes the meaning of
// existing byte sequences.
const uint8_t kReportedStatuses[6] = {PermissionModel::kDisconnected,  PermissionModel::kConnecting,
                                      PermissionModel::kConnected,     PermissionModel::kConnectedRoaming,
                                      PermissionModel::kDisconnecting, 4};

const unsigned kPassingSeconds[5] = {1, 3, 10, 30, 70};

namespace {

constexpr uint8_t kKinds = 13;

// Indexed by the numeric value of Held, so the order must match that enum. The names must also
// stay distinct, because encode tells actions apart by their text.
const char* const kHeldNames[kHeldKinds] = {"connect",    "disconnect",   "setData",
                                            "setRoaming", "roamingQuery", "setAccessPoint"};

const char* const kOutcomeNames[kOutcomes] = {"done",         "doneSlowly",        "doneSilent",
                                              "doneNothing",  "doneNothingSilent", "failed",
                                              "failedSilent", "failedTook"};

const char* permitText(Permit value) {
    switch (value) {
        case Permit::kNo:
            return "no";
        case Permit::kYes:
            return "yes";
        default:
            return "unknown";
    }
}

}  // namespace

// Every byte pair yields an action. Operation 0 gives a default Action whatever the argument;
// other values wrap over the kinds, so 14 selects the same kind as 1.
Action Action::decode(uint8_t op, uint8_t arg) {
    Action a;
    if (op == 0) {
        return a;
    }
    a.kind = static_cast<Kind>((op - 1) % kKinds);
    // Flag and client are filled in for every kind, even where the same bits also select something
    // else; text leaves out the ones a kind does not use.
    a.flag = (arg & 1) != 0;
    a.client = static_cast<int16_t>(arg >> 1 & 3);
    switch (a.kind) {
        case kPermissions:
            // Bit 1 wins over bit 2: argument 3 gives flag 1 with roaming yes, and 4 gives flag 0
            // with roaming unknown.
            a.roaming = (arg & 2) != 0 ? Permit::kYes : (arg & 4) != 0 ? Permit::kUnknown : Permit::kNo;
            break;
        case kStatus:
            a.status = kReportedStatuses[(arg >> 1) % 6];
            break;
        case kAnswer:
            // The low three bits pick the held call and the upper five the outcome, so 26 means
            // held 2 with outcome 3.
            a.held = static_cast<Held>((arg & 7) % kHeldKinds);
            a.outcome = static_cast<Outcome>((arg >> 3) % kOutcomes);
            break;
        case kOther:
            a.shutdown = (arg & 3) == 3;
            // The low two bits are taken by the shutdown test, so the client moves up to bits 2
            // and 3.
            a.client = static_cast<int16_t>(arg >> 2 & 3);
            break;
        case kTime:
            a.seconds = kPassingSeconds[arg % std::size(kPassingSeconds)];
            break;
        default:
            break;
    }
    return a;
}

// The first argument byte that decodes to this action.
std::string Action::encode() const {
    if (kind == kDrain) {
        return std::string(2, '\0');
    }
    const uint8_t op = static_cast<uint8_t>(kind + 1);
    // The counter is an int because a uint8_t would wrap before reaching 256 and the loop could
    // not end.
    for (int arg = 0; arg < 256; ++arg) {
        Action back = decode(op, static_cast<uint8_t>(arg));
        // Comparing text ignores leftover fields: for 10 seconds, argument 2 matches although
        // decoding also sets client to 1.
        bool same = back.text() == text();
        if (same) {
            return std::string{static_cast<char>(op), static_cast<char>(arg)};
        }
    }
    // Reached when a field holds a value no argument can produce, such as client 4 or a time of 5
    // seconds.
    throw std::invalid_argument("no bytes for " + text());
}

// Serves as the identity of an action in encode, so each field that matters to a kind has to
// appear here.
std::string Action::text() const {
    const std::string on = flag ? "1" : "0";
    const std::string who = " c" + std::to_string(client);
    switch (kind) {
        case kSetData:
            return "setData " + on + who;
        case kSetRoaming:
            return "setRoaming " + on + who;
        case kOffline:
            return "offline " + on;
        case kQuery:
            return "query" + who;
        case kWccConnect:
            return "wccConnect";
        case kWccDisconnect:
            return "wccDisconnect";
        case kAutoRound:
            return "autoRound";
        case kPermissions:
            return std::string("permissions ") + on + " " + permitText(roaming);
        case kStatus:
            return "status " + std::to_string(status);
        case kAccessPoint:
            return "accessPoint " + on;
        case kAnswer:
            return std::string("answer ") + kHeldNames[static_cast<int>(held)] + " " +
                   kOutcomeNames[static_cast<int>(outcome)];
        case kOther:
            return shutdown ? std::string("shutdown") : "holdConnectionQueue" + who;
        case kTime:
            return "time " + std::to_string(seconds);
        case kDrain:
            return "drain";
    }
    return "?";
}

namespace step {

namespace {

Action make(Action::Kind kind, bool flag = false, int16_t client = 0) {
    Action a;
    a.kind = kind;
    a.flag = flag;
    a.client = client;
    return a;
}

}  // namespace

Action setData(bool allowed, int16_t client) {
    return make(Action::kSetData, allowed, client);
}
Action setRoaming(bool allowed, int16_t client) {
    return make(Action::kSetRoaming, allowed, client);
}
Action offline(bool on) {
    return make(Action::kOffline, on);
}
Action query(int16_t client) {
    return make(Action::kQuery, false, client);
}
Action wccConnect() {
    return make(Action::kWccConnect);
}
Action wccDisconnect() {
    return make(Action::kWccDisconnect);
}
Action autoRound() {
    return make(Action::kAutoRound);
}
Action permissions(bool data, Permit roaming) {
    Action a = make(Action::kPermissions, data);
    a.roaming = roaming;
    return a;
}
Action status(uint8_t value) {
    Action a = make(Action::kStatus);
    a.status = value;
    return a;
}
Action accessPoint(bool roaming) {
    return make(Action::kAccessPoint, roaming);
}
Action answer(Held held, Outcome outcome) {
    Action a = make(Action::kAnswer);
    a.held = held;
    a.outcome = outcome;
    return a;
}
Action holdConnectionQueue(int16_t client) {
    return make(Action::kOther, false, client);
}
Action shutdown() {
    Action a = make(Action::kOther);
    a.shutdown = true;
    return a;
}
// Accepts any number, but only the values in kPassingSeconds can be encoded.
Action time(unsigned seconds) {
    Action a = make(Action::kTime);
    a.seconds = seconds;
    return a;
}
Action drain() {
    return make(Action::kDrain);
}

}  // namespace step

std::string encode(const std::vector<Action>& actions) {
    std::string bytes;
    for (const Action& a : actions) {
        bytes += a.encode();
    }
    return bytes;
}

std::vector<Action> decode(const uint8_t* data, std::size_t size, std::size_t maxActions) {
    std::vector<Action> actions;
    // Testing at + 1 avoids subtracting from an unsigned size of zero and drops an odd last byte:
    // five bytes give two actions.
    for (std::size_t at = 0; at + 1 < size && actions.size() < maxActions; at += 2) {
        actions.push_back(Action::decode(data[at], data[at + 1]));
    }
    return actions;
}

}  // namespace telsgtest
