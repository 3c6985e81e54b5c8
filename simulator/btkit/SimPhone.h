// The simulated phone: a remote device of the stand-in kit that plays the audio gateway toward
// the kit's hands-free unit. It answers the service level connection and the HF commands, keeps
// its calls and reports them as the Hands-Free Profile does; tests script it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bluesdk/hf.h"

namespace btkit {

struct PhoneDesc {
    BD_ADDR address{};
    bool inRange = true;
    uint32_t features = 0x3EF;  // 3-way ... codec negotiation, without voice tag
    uint8_t holdFeatures = 0x7F;
    std::vector<uint8_t> indicators{HF_IND_CALL,   HF_IND_CALL_SETUP, HF_IND_CALL_HELD, HF_IND_SERVICE,
                                    HF_IND_SIGNAL, HF_IND_ROAM,       HF_IND_BATTERY};
    std::vector<uint16_t> hfIndicators{1, 2};
    std::string networkOperator = "Tarnet";
    std::string subscriber = "+491701234567";
    uint8_t subscriberType = 145;
    int responseHold = -1;  // no response-and-hold state
    std::string voiceTag = "+4930999";
    std::vector<std::string> charsets{"UTF-8", "GSM"};
    // The network and battery indicators it reports after the service level connection (those
    // above 0) and when they change, and the name its name requests answer.
    uint8_t service = 0;
    uint8_t signal = 0;
    uint8_t battery = 0;
    uint8_t roaming = 0;
    std::string name = "Sim Phone";
};

struct PhoneCall {
    uint8_t index = 1;
    uint8_t dir = 0;    // 0 outgoing, 1 incoming
    uint8_t state = 0;  // 0 active, 1 held, 2 dialling, 3 alerting, 4 incoming, 5 waiting
    std::string number;
    uint8_t type = 129;
};

// A scripted answer to the next command of one type, in place of the phone's own.
struct PhoneReply {
    BtStatus status = BT_STATUS_SUCCESS;
    uint8_t cmeError = 0;  // +CME ERROR code with a failure, 0 for a plain ERROR
    bool silent = false;   // no answer at all: the command stays queued until the link drops
};

// Places the phone (replacing any earlier ones); reset() removes it.
void setPhone(const PhoneDesc& desc);
// Places one more phone (or replaces the one at its address). The hands-free unit talks to the
// active phone: the first, or the last it linked or that asked for its link; the calls below act
// on that one.
void addPhone(const PhoneDesc& desc);
bool phoneIsActive(const BD_ADDR& address);
void scriptPhoneReply(uint8_t commandType, PhoneReply reply);
std::vector<PhoneCall> phoneCalls();
// What the phone received, one AT line per command ("ATD+4930123;", "AT+VTS=5", ...).
std::vector<std::string> phoneReceived();

// What the phone does on its own, on the stack thread.
// The active phone asks for the service link, or the phone at `which`, which becomes active.
void phoneConnects(const BD_ADDR* which = nullptr);
void phoneDropsLink();
void phoneIncomingCall(const std::string& number);
void phoneRemoteAnswers();
void phoneRemoteHangsUp();
void phoneSniff(bool sniff);
// The active phone's indicator (HF_EVENT_SERVICE_IND, _SIGNAL_IND, _BATTERY_IND or _ROAM_IND)
// changes; the phone reports it.
void phoneSetsIndicator(HfEvent event, uint8_t value);
// The name of the phone at the address as name requests and inquiries find it from now on.
void phoneSetsName(const BD_ADDR& address, const std::string& name);
// Any HF event as the phone's side raises it; `fill` sets its data (strings it points to must
// live in the closure).
void injectHf(HfEvent event, std::function<void(HfCallbackParms&)> fill = {});

}  // namespace btkit
