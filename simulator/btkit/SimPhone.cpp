// The simulated phone's side of the hands-free link: its answers to the HF commands and its
// calls, reported with the indicator events of the Hands-Free Profile.
#include "simulator/btkit/SimPhone.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HfCore.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/Neighbours.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Values of PhoneCall::state up to kWaiting, passed on unchanged when the unit lists the current
// calls.
constexpr uint8_t kActive = 0;
constexpr uint8_t kHeld = 1;
constexpr uint8_t kDialling = 2;
constexpr uint8_t kAlerting = 3;
constexpr uint8_t kIncoming = 4;
constexpr uint8_t kWaiting = 5;
constexpr uint8_t kCmeNotAllowed = 3;
constexpr uint8_t kCmeNotFound = 22;
// The reason given to the hands-free side when the phone drops the link.
constexpr uint8_t kConnectionTimeout = 0x08;

// One phone's whole state. Without a desc the slot is empty: commands sent to it get a silent
// answer.
struct Phone {
    std::optional<PhoneDesc> desc;
    std::vector<PhoneCall> calls;
    // Scripted replies by command type, used up first in, first out, ahead of the normal
    // behaviour.
    std::map<uint8_t, std::deque<PhoneReply>> replies;
    std::vector<std::string> received;
    // Kept for redial after the call itself has ended.
    std::string lastDialled;
};

bool same(const BD_ADDR& a, const BD_ADDR& b) {
    return std::memcmp(a.addr, b.addr, 6) == 0;
}

// The phones around the unit; the hands-free unit talks to the active one.
struct Phones {
    // Never empty: it starts with one slot without a phone, so phone() always has an element to
    // return.
    std::vector<Phone> all{Phone{}};
    // An index rather than a pointer, so it stays right when the vector grows and moves its
    // elements.
    std::size_t active = 0;
};

Phones& phones() {
    static Phones instance;
    return instance;
}

// The caller holds core::mutex() while it uses the reference, which ends its life when the list is
// replaced or grows.
Phone& phone() {
    return phones().all[phones().active];
}

// The phone at the address, or none.
Phone* find(const BD_ADDR& address) {
    // Slots without a desc are skipped, so callers may use the desc of a phone found here
    // unchecked.
    for (Phone& p : phones().all) {
        if (p.desc && same(p.desc->address, address)) {
            return &p;
        }
    }
    return nullptr;
}

// Makes the phone known to the kit as a device. One out of range is added as a device but not as a
// neighbour.
void announce(const PhoneDesc& desc) {
    RemoteDesc remote;
    remote.address = desc.address;
    remote.inRange = desc.inRange;
    remote.classOfDevice = 0x5A020C;
    addDevice(remote);
    if (desc.inRange) {
        Neighbour neighbour = phoneNeighbour(desc.address);
        neighbour.name = desc.name;
        addNeighbour(neighbour);
    }
}

// Wraps the one-byte value that the indicator events share.
void indicator(HfEvent event, uint8_t value) {
    hfcore::emit(event, [value](HfCallbackParms& p) { p.p.value = value; });
}

// The call indicators after a change of the calls.
struct CallState {
    uint8_t call = 0;
    uint8_t setup = 0;
    uint8_t held = 0;
};

// Derives the indicators from the whole list. One held and one waiting call give call 1, setup 1,
// held 2; an active beside a held call gives held 1. If several calls are being set up, the last
// in the list decides.
CallState stateOf(const std::vector<PhoneCall>& calls) {
    CallState s;
    bool active = false;
    bool held = false;
    for (const auto& c : calls) {
        active = active || c.state == kActive;
        held = held || c.state == kHeld;
        if (c.state == kIncoming || c.state == kWaiting) {
            s.setup = 1;
        } else if (c.state == kDialling) {
            s.setup = 2;
        } else if (c.state == kAlerting) {
            s.setup = 3;
        }
    }
    // A held call counts as a call too, so putting the sole call on hold keeps this at 1.
    s.call = active || held;
    s.held = held ? (active ? 1 : 2) : 0;
    return s;
}

// Runs `change` on the calls, then reports the indicators that changed, call first.
void changeCalls(const std::function<void(std::vector<PhoneCall>&)>& change) {
    // States before and after are compared, so a change that leaves an indicator as it was sends
    // nothing for it.
    CallState before;
    CallState after;
    {
        // The lock covers the change but not the events, so listeners are not called under the
        // lock taken here.
        Lock lock(core::mutex());
        before = stateOf(phone().calls);
        change(phone().calls);
        after = stateOf(phone().calls);
    }
    // Call goes ahead of setup: answering an incoming call reports call 1, then setup 0, so the
    // listener never sees a moment with neither.
    if (after.call != before.call) {
        indicator(HF_EVENT_CALL_IND, after.call);
    }
    if (after.setup != before.setup) {
        indicator(HF_EVENT_CALLSETUP_IND, after.setup);
    }
    if (after.held != before.held) {
        indicator(HF_EVENT_CALLHELD_IND, after.held);
    }
}

// Lowest free index from 1 up, so gaps are filled: with calls 1 and 3 the next is 2.
uint8_t nextIndex(const std::vector<PhoneCall>& calls) {
    uint8_t index = 1;
    while (std::any_of(calls.begin(), calls.end(), [&](const PhoneCall& c) { return c.index == index; })) {
        ++index;
    }
    return index;
}

// An outgoing call that the far end will alert on.
phonecore::Answer dial(const std::string& number) {
    // Nothing is added to the call list here: the call is put into answer.after, for the receiver
    // of the answer to run.
    phonecore::Answer answer;
    if (number.empty()) {
        answer.status = BT_STATUS_FAILED;
        answer.cmeError = kCmeNotFound;
        return answer;
    }
    phone().lastDialled = number;
    answer.after = [number] {
        // Two separate changes, so the unit sees setup 2 (dialling) and then 3 (alerting). Done in
        // one, only 3 would be reported.
        changeCalls([&](std::vector<PhoneCall>& calls) {
            PhoneCall call;
            call.index = nextIndex(calls);
            call.number = number;
            // 145 marks an international number with a leading plus, 129 any other. The number is
            // not empty, as checked above.
            call.type = number[0] == '+' ? 145 : 129;
            call.state = kDialling;
            calls.push_back(call);
        });
        changeCalls([](std::vector<PhoneCall>& calls) {
            for (auto& c : calls) {
                if (c.state == kDialling) {
                    c.state = kAlerting;
                }
            }
        });
    };
    return answer;
}

// A refusal without a CME code.
phonecore::Answer plainError() {
    phonecore::Answer answer;
    answer.status = BT_STATUS_FAILED;
    return answer;
}

// Carries out the AT+CHLD actions. The check is made now, but the change waits in answer.after and
// works on the calls as they are then.
phonecore::Answer hold(uint8_t action) {
    const auto& calls = phone().calls;
    const bool any = !calls.empty();
    // Without calls there is nothing to hold, release or join; action 4 is let through and simply
    // finds an empty list.
    if (!any && action != 4) {
        phonecore::Answer refused;
        refused.status = BT_STATUS_FAILED;
        refused.cmeError = kCmeNotAllowed;
        return refused;
    }
    phonecore::Answer answer;
    answer.after = [action] {
        changeCalls([action](std::vector<PhoneCall>& calls) {
            auto drop = [&](uint8_t state) {
                calls.erase(std::remove_if(calls.begin(), calls.end(),
                                           [&](const PhoneCall& c) { return c.state == state; }),
                            calls.end());
            };
            switch (action) {
                case 0:
                    drop(kHeld);
                    break;
                case 1:
                    // Ends the active calls and takes up the held and waiting ones: with 1 active
                    // and 2 waiting, 2 becomes active and setup falls back to 0.
                    drop(kActive);
                    for (auto& c : calls) {
                        c.state = c.state == kHeld || c.state == kWaiting ? kActive : c.state;
                    }
                    break;
                case 2:
                    for (auto& c : calls) {
                        // One expression decides each call's new state in a single pass. Two
                        // passes, one per direction, would turn calls just put on hold active
                        // again. With 1 active and 2 held they trade places, and no indicator
                        // changes.
                        c.state = c.state == kActive
                                      ? kHeld
                                      : (c.state == kHeld || c.state == kWaiting ? kActive : c.state);
                    }
                    break;
                case 3:
                    // Held calls join the active one; a waiting call is left as it is.
                    for (auto& c : calls) {
                        c.state = c.state == kHeld ? kActive : c.state;
                    }
                    break;
                default:
                    // Action 4 and any other value end all calls, those being set up included.
                    calls.clear();
                    break;
            }
        });
    };
    return answer;
}

// Knows the character set commands and refuses other text. A result line is sent as an event
// before the answer is returned.
phonecore::Answer atCommand(const std::string& text, const PhoneDesc& desc) {
    phonecore::Answer answer;
    std::string line;
    if (text == "AT+CSCS=?") {
        line = "+CSCS: (";
        // Quotes each name and puts commas between: UTF-8 and GSM give +CSCS: ("UTF-8","GSM").
        for (std::size_t i = 0; i < desc.charsets.size(); ++i) {
            line += (i ? ",\"" : "\"") + desc.charsets[i] + "\"";
        }
        line += ")";
    } else if (text == "AT+CSCS?") {
        line = "+CSCS: \"" + (desc.charsets.empty() ? std::string() : desc.charsets[0]) + "\"";
    } else if (text.rfind("AT+CSCS=\"", 0) == 0 && text.size() > 10 && text.back() == '"') {
        // Nine characters lead up to the name and one quote ends it. AT+CSCS="GSM" has 13, so 3
        // are taken from position 9. The size check above rules out an empty name.
        const std::string set = text.substr(9, text.size() - 10);
        if (std::find(desc.charsets.begin(), desc.charsets.end(), set) == desc.charsets.end()) {
            return plainError();
        }
        // The choice is accepted but not stored; a later AT+CSCS? still reports the first set of
        // the list.
        return answer;
    } else {
        return plainError();
    }
    // Points into the local line, so listeners can use the text only during the event.
    HfAtData data{line.c_str(), static_cast<uint16_t>(line.size())};
    hfcore::emit(HF_EVENT_AT_RESULT_DATA, [&](HfCallbackParms& p) { p.p.data = &data; });
    return answer;
}

// Text form of a command for the log that phoneReceived returns; execute itself decides by the
// command's type, not by this text.
std::string atLine(const HfCommand& c) {
    // The length given with the text is used, so no terminating zero is needed.
    const std::string text = c.text != nullptr ? std::string(c.text, c.textLen) : std::string();
    switch (c.type) {
        case HF_COMMAND_ANSWER_CALL:
            return "ATA";
        case HF_COMMAND_DIAL_NUMBER:
            return "ATD" + text + ";";
        case HF_COMMAND_DIAL_MEMORY:
            return "ATD>" + text + ";";
        case HF_COMMAND_REDIAL:
            return "AT+BLDN";
        case HF_COMMAND_CALL_HOLD:
            // The call index follows the action directly, so 2 and 1 give AT+CHLD=21; an index of
            // 0 is left out.
            return "AT+CHLD=" + std::to_string(c.arg1) + (c.arg2 ? std::to_string(c.arg2) : "");
        case HF_COMMAND_HANGUP_CALL:
            return "AT+CHUP";
        case HF_COMMAND_GENERATE_DTMF:
            return "AT+VTS=" + std::string(1, static_cast<char>(c.arg1));
        case HF_COMMAND_SEND_AT_COMMAND:
            return text;
        case HF_COMMAND_QUERY_RESPONSE_HOLD:
            return "AT+BTRH?";
        case HF_COMMAND_RESPONSE_HOLD:
            return "AT+BTRH=" + std::to_string(c.arg1);
        case HF_COMMAND_LIST_CURRENT_CALLS:
            return "AT+CLCC";
        case HF_COMMAND_ENABLE_CID_NOTIFY:
            return "AT+CLIP=" + std::to_string(c.arg1);
        case HF_COMMAND_ENABLE_WAIT_NOTIFY:
            return "AT+CCWA=" + std::to_string(c.arg1);
        case HF_COMMAND_GET_LAST_VOICE_TAG:
            return "AT+BINP=1";
        case HF_COMMAND_VOICE_RECOGNITION:
            return "AT+BVRA=" + std::to_string(c.arg1);
        case HF_COMMAND_DISABLE_NREC:
            return "AT+NREC=0";
        case HF_COMMAND_REPORT_MIC_VOLUME:
            return "AT+VGM=" + std::to_string(c.arg1);
        case HF_COMMAND_REPORT_SPEAKER_VOLUME:
            return "AT+VGS=" + std::to_string(c.arg1);
        case HF_COMMAND_QUERY_NET_OPER_F:
            return "AT+COPS=3,0";
        case HF_COMMAND_QUERY_NET_OPER:
            return "AT+COPS?";
        case HF_COMMAND_QUERY_SUBSCRIBER_NUM:
            return "AT+CNUM";
        case HF_COMMAND_ENABLE_EXTENDED_ERR:
            return "AT+CMEE=1";
        case HF_COMMAND_HF_IND_VALUE:
            return "AT+BIEV=" + std::to_string(c.arg1) + "," + std::to_string(c.arg2);
        default:
            // Types without a text of their own are logged by number, so they still leave an
            // entry.
            return "command " + std::to_string(c.type);
    }
}

}  // namespace

namespace phonecore {

// A phone out of range counts as absent, though it keeps its place in the list.
bool present(const BD_ADDR& address) {
    Lock lock(core::mutex());
    const Phone* p = find(address);
    return p != nullptr && p->desc->inRange;
}

// Makes the phone at the address the active one. On failure the active phone stays as it was.
// present() locks again, which the recursive mutex allows.
bool link(const BD_ADDR& address) {
    Lock lock(core::mutex());
    if (!present(address)) {
        return false;
    }
    // The distance from the first element turns the pointer into an index.
    phones().active = static_cast<std::size_t>(find(address) - phones().all.data());
    return true;
}

std::vector<uint8_t> indicatorKinds() {
    Lock lock(core::mutex());
    return phone().desc ? phone().desc->indicators : std::vector<uint8_t>{};
}

// Tells the unit the phone's features, hold features and HF indicators, in that order. The desc is
// copied under the lock so that the events can go out without it.
void setUp() {
    PhoneDesc desc;
    {
        Lock lock(core::mutex());
        if (!phone().desc) {
            return;
        }
        desc = *phone().desc;
    }
    hfcore::emit(HF_EVENT_GATEWAY_FEATURES, [&](HfCallbackParms& p) { p.p.features = desc.features; });
    hfcore::emit(HF_EVENT_GW_HOLD_FEATURES,
                 [&](HfCallbackParms& p) { p.p.holdFeatures = desc.holdFeatures; });
    HfHfIndicators ids{};
    ids.count = static_cast<uint8_t>(desc.hfIndicators.size());
    // Stops at the size of the fixed array.
    for (std::size_t i = 0; i < desc.hfIndicators.size() && i < HF_MAX_HF_INDICATORS; ++i) {
        ids.ids[i] = desc.hfIndicators[i];
    }
    hfcore::emit(HF_EVENT_GW_HF_INDICATORS, [&](HfCallbackParms& p) { p.p.hfIndicators = &ids; });
}

// Sends the active phone's stored values as events; nothing is sent without a phone.
void reportIndicators() {
    PhoneDesc desc;
    {
        Lock lock(core::mutex());
        if (!phone().desc) {
            return;
        }
        desc = *phone().desc;
    }
    const std::pair<HfEvent, uint8_t> values[] = {{HF_EVENT_SERVICE_IND, desc.service},
                                                  {HF_EVENT_SIGNAL_IND, desc.signal},
                                                  {HF_EVENT_BATTERY_IND, desc.battery},
                                                  {HF_EVENT_ROAM_IND, desc.roaming}};
    for (const auto& [event, value] : values) {
        // A value of 0 is not reported: a phone that is not roaming sends no roaming event here.
        if (value > 0) {
            indicator(event, value);
        }
    }
}

// Each command is logged first, then a scripted reply is looked for, and only without one does the
// phone act. Work on calls is returned in Answer::after; queries emit their result before
// returning.
Answer execute(const HfCommand& c) {
    PhoneDesc desc;
    std::vector<PhoneCall> calls;
    {
        Lock lock(core::mutex());
        if (!phone().desc) {
            // With no phone in the slot there is nobody to answer, so the command gets silence
            // rather than an error.
            Answer none;
            none.silent = true;
            return none;
        }
        desc = *phone().desc;
        calls = phone().calls;
        // Logged ahead of the scripted replies, so those commands are seen too.
        phone().received.push_back(atLine(c));
        auto& scripted = phone().replies[c.type];
        if (!scripted.empty()) {
            // A scripted reply replaces the behaviour entirely: a scripted dial command creates no
            // call and does not change the number for redial.
            PhoneReply reply = scripted.front();
            scripted.pop_front();
            Answer answer;
            answer.silent = reply.silent;
            answer.status = reply.status;
            answer.cmeError = reply.cmeError;
            return answer;
        }
    }
    const std::string text = c.text != nullptr ? std::string(c.text, c.textLen) : std::string();
    switch (c.type) {
        case HF_COMMAND_DIAL_NUMBER:
            return dial(text);
        case HF_COMMAND_DIAL_MEMORY:
            // Memory place 5 dials +493010005. An empty place stays empty, so that dial refuses it
            // as not found.
            return dial(text.empty() ? text : "+49301000" + text);
        case HF_COMMAND_REDIAL: {
            Lock lock(core::mutex());
            // A redial before any number was dialled is an error.
            return phone().lastDialled.empty() ? plainError() : dial(phone().lastDialled);
        }
        case HF_COMMAND_ANSWER_CALL: {
            // Only an incoming call can be answered this way; a waiting one is taken up with the
            // hold command.
            if (std::none_of(calls.begin(), calls.end(),
                             [](const PhoneCall& k) { return k.state == kIncoming; })) {
                return plainError();
            }
            Answer answer;
            answer.after = [] {
                changeCalls([](std::vector<PhoneCall>& all) {
                    for (auto& k : all) {
                        // Looks at the list anew, as the call may have ended since the check on
                        // the copy.
                        k.state = k.state == kIncoming ? kActive : k.state;
                    }
                });
            };
            return answer;
        }
        case HF_COMMAND_HANGUP_CALL: {
            if (calls.empty()) {
                return plainError();
            }
            Answer answer;
            // Ends all calls, held and waiting ones included.
            answer.after = [] { changeCalls([](std::vector<PhoneCall>& all) { all.clear(); }); };
            return answer;
        }
        case HF_COMMAND_CALL_HOLD:
            // Only the action is used; a call index in arg2 shows in the log but picks no call.
            return hold(static_cast<uint8_t>(c.arg1));
        case HF_COMMAND_LIST_CURRENT_CALLS:
            // One event per call from the copied list, ahead of the answer that ends the listing.
            // The number's pointer is good during the event alone.
            for (const auto& k : calls) {
                HfCallListParms item{k.index, k.dir, k.state, 0, 0, k.number.c_str(), k.type, nullptr};
                hfcore::emit(HF_EVENT_CURRENT_CALL_STATE, [&](HfCallbackParms& p) { p.p.callList = &item; });
            }
            return Answer{};
        case HF_COMMAND_QUERY_NET_OPER:
            hfcore::emit(HF_EVENT_NETWORK_OPERATOR,
                         [&](HfCallbackParms& p) { p.p.text = desc.networkOperator.c_str(); });
            return Answer{};
        case HF_COMMAND_QUERY_SUBSCRIBER_NUM: {
            HfSubscriberNum number{desc.subscriber.c_str(), desc.subscriberType, 4};
            hfcore::emit(HF_EVENT_SUBSCRIBER_NUMBER, [&](HfCallbackParms& p) { p.p.subscriber = &number; });
            return Answer{};
        }
        case HF_COMMAND_QUERY_RESPONSE_HOLD:
            // A negative value stands for no response-and-hold state, and then no event is sent.
            if (desc.responseHold >= 0) {
                indicator(HF_EVENT_RESPONSE_HOLD, static_cast<uint8_t>(desc.responseHold));
            }
            return Answer{};
        case HF_COMMAND_GET_LAST_VOICE_TAG:
            hfcore::emit(HF_EVENT_VOICE_TAG_NUMBER,
                         [&](HfCallbackParms& p) { p.p.text = desc.voiceTag.c_str(); });
            return Answer{};
        case HF_COMMAND_SEND_AT_COMMAND:
            return atCommand(text, desc);
        default:
            // Commands without behaviour of their own, volume reports for instance, get a default
            // Answer and leave a log entry.
            return Answer{};
    }
}

// Back to a single slot without a phone, the state at program start.
void phoneReset() {
    Lock lock(core::mutex());
    phones() = Phones{};
}

}  // namespace phonecore

// Replaces all phones with this one, dropping their calls, scripted replies and logs, and makes it
// active.
void setPhone(const PhoneDesc& desc) {
    Lock lock(core::mutex());
    phones() = Phones{};
    phone().desc = desc;
    announce(desc);
}

// Three cases: a known address has its phone reset, an empty active slot is filled, and otherwise
// a slot is appended. The active index does not change.
void addPhone(const PhoneDesc& desc) {
    Lock lock(core::mutex());
    Phone* p = find(desc.address);
    if (p == nullptr && phone().desc) {
        phones().all.emplace_back();
        // Fetched after the append, which may have moved the elements.
        p = &phones().all.back();
    } else if (p == nullptr) {
        p = &phone();
    }
    *p = Phone{};
    p->desc = desc;
    announce(desc);
}

// False while no phone is placed, whatever the address.
bool phoneIsActive(const BD_ADDR& address) {
    Lock lock(core::mutex());
    return phone().desc && same(phone().desc->address, address);
}

// Applies to the phone active now. Several replies for one type are used in the order they were
// added.
void scriptPhoneReply(uint8_t commandType, PhoneReply reply) {
    Lock lock(core::mutex());
    phone().replies[commandType].push_back(reply);
}

std::vector<PhoneCall> phoneCalls() {
    Lock lock(core::mutex());
    return phone().calls;
}

// A copy of the active phone's log; reading does not clear it.
std::vector<std::string> phoneReceived() {
    Lock lock(core::mutex());
    return phone().received;
}

// Null stands for the phone that is active when the scheduled part runs. A given address is
// copied, as the caller's may be gone by then.
void phoneConnects(const BD_ADDR* which) {
    std::optional<BD_ADDR> chosen;
    if (which != nullptr) {
        chosen = *which;
    }
    core::schedule([chosen] {
        BD_ADDR address;
        {
            Lock lock(core::mutex());
            // Switches the active phone before the request goes out; an unknown or out-of-range
            // phone ends the request without an event.
            if (chosen && !phonecore::link(*chosen)) {
                return;
            }
            if (!phone().desc) {
                return;
            }
            address = phone().desc->address;
        }
        // The event carries a pointer to the local address, usable during the call only.
        hfcore::emit(HF_EVENT_SERVICE_CONNECT_REQ, [&](HfCallbackParms& p) { p.p.addr = &address; });
    });
}

void phoneDropsLink() {
    core::schedule([] {
        BD_ADDR address;
        {
            Lock lock(core::mutex());
            // The phone is read when the work runs, so a phone replaced in the meantime is the one
            // that drops its link.
            if (!phone().desc) {
                return;
            }
            address = phone().desc->address;
        }
        hfcore::linkLost(address, kConnectionTimeout);
    });
}

void phoneIncomingCall(const std::string& number) {
    core::schedule([number] {
        changeCalls([&](std::vector<PhoneCall>& calls) {
            PhoneCall call;
            call.index = nextIndex(calls);
            call.dir = 1;
            // The first call rings as incoming; beside any other call it is waiting.
            call.state = calls.empty() ? kIncoming : kWaiting;
            call.number = number;
            // An empty number is allowed here: its first character reads as zero, which gives type
            // 129.
            call.type = number[0] == '+' ? 145 : 129;
            calls.push_back(call);
        });
        // Ring and caller id follow the indicators, for a waiting call as well.
        hfcore::emit(HF_EVENT_RING_IND);
        HfCallerIdParms id{number.c_str(), static_cast<uint8_t>(number[0] == '+' ? 145 : 129)};
        hfcore::emit(HF_EVENT_CALLER_ID_NOTIFY, [&](HfCallbackParms& p) { p.p.callerId = &id; });
    });
}

void phoneRemoteAnswers() {
    core::schedule([] {
        changeCalls([](std::vector<PhoneCall>& calls) {
            for (auto& c : calls) {
                // Takes up each outgoing call not yet answered; the setup indicator drops to 0 and
                // call rises to 1 unless it already was. With no such call nothing is reported.
                c.state = c.state == kAlerting || c.state == kDialling ? kActive : c.state;
            }
        });
    });
}

void phoneRemoteHangsUp() {
    core::schedule([] {
        // Ends all calls, not just one. The event below follows the indicator changes and is sent
        // even if there was no call.
        changeCalls([](std::vector<PhoneCall>& calls) { calls.clear(); });
        hfcore::emit(HF_EVENT_NO_CARRIER);
    });
}

void phoneSniff(bool sniff) {
    Lock lock(core::mutex());
    if (phone().desc) {
        // Only an existing device record is changed, and no event tells of it.
        if (BtRemoteDevice* remDev = core::device(phone().desc->address, false)) {
            remDev->mode = sniff ? BLM_SNIFF_MODE : BLM_ACTIVE_MODE;
        }
    }
}

// Stores the value at once and schedules the event, so a later reportIndicators sends the new
// value too.
void phoneSetsIndicator(HfEvent event, uint8_t value) {
    {
        Lock lock(core::mutex());
        if (!phone().desc) {
            return;
        }
        PhoneDesc& desc = *phone().desc;
        // Any event other than the three named here changes the roaming value.
        uint8_t* field = event == HF_EVENT_SERVICE_IND   ? &desc.service
                         : event == HF_EVENT_SIGNAL_IND  ? &desc.signal
                         : event == HF_EVENT_BATTERY_IND ? &desc.battery
                                                         : &desc.roaming;
        *field = value;
    }
    core::schedule([event, value] { indicator(event, value); });
}

// Works for any placed phone, active or not; an unknown address is ignored.
void phoneSetsName(const BD_ADDR& address, const std::string& name) {
    Lock lock(core::mutex());
    if (Phone* p = find(address)) {
        p->desc->name = name;
        // Announced again so that the neighbour entry carries the new name, not just the desc.
        announce(*p->desc);
    }
}

// The filler is copied and runs later, so what it refers to must still exist then.
void injectHf(HfEvent event, std::function<void(HfCallbackParms&)> fill) {
    core::schedule([event, fill] { hfcore::emit(event, fill); });
}

}  // namespace btkit
