// The stand-in kit's audio gateway: registered channels, the service level connection with the
// simulated unit on each, decoding of the unit's AT lines into events and rendering of the
// results it is sent. Every event reaches the channel on the stack thread.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "simulator/btkit/HfgBridge.h"
#include "simulator/btkit/HfgPeer.h"
#include "simulator/btkit/HfpAtCodec.h"
#include "simulator/btkit/KitCore.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kDefaultFeatures = 0x3EF;  // 3-way ... codec negotiation, without voice tag
// The two reasons tell the channel who ended the link: kUserRequest follows
// HFG_DisconnectServiceLink, kLinkDiscon follows hfgUnitDisconnect.
constexpr uint16_t kUserRequest = 1;
constexpr uint16_t kLinkDiscon = 3;
constexpr BtStatus kInvalidParm = 18;
constexpr std::size_t kChannels = 2;
constexpr uint8_t kHfThreeWay = 0x2;  // the unit's three-way calling bit

// A link moves from Idle to Requested in requestLink, to Slc when HFG_ConnectionRsp accepts, and
// to Open in slcComplete. linkDown leads back to Idle from each of the others, and a refusal does
// so from Requested.
enum class Link { Idle, Requested, Slc, Open };

// One slot, holding both sides of a connection: what the application registered and what the
// simulated unit wants. The unit's side may be filled in before a channel is registered.
struct Channel {
    HfgChannel* channel = nullptr;
    bool wanted = false;  // the unit asks for a link once the channel is registered
    BD_ADDR peer{};
    // What the kit learned from the unit's AT+BRSF line. announcedFeatures is the value the unit
    // will put into that line, so the two agree only once the line has been handled.
    uint32_t unitFeatures = 0;
    uint32_t announcedFeatures = 0;
    Link link = Link::Idle;
    // Set by AT+CMER; without it HFG_SetIndicatorValue stores values but sends nothing.
    bool reporting = false;
    bool extendedErrors = false;
    // Indexed by indicator number, 1 to 7; AT+CIND? never reads place 0.
    std::array<uint8_t, 8> indicators{{0, 0, 0, 0, 0, 0, 0, 0}};
    // Grows with each line sent and is emptied only by deregistration or a reset.
    std::vector<std::string> received;
};

struct Hfg {
    std::array<Channel, kChannels> channels;
    uint32_t localFeatures = kDefaultFeatures;
    HfgUnitSink sink = nullptr;
};

Hfg& hfg() {
    static Hfg instance;
    return instance;
}

// A free slot holds a null channel, so a null argument has to be ruled out or it would match one.
// Call it with the lock held and use the result only under the lock.
Channel* find(const HfgChannel* channel) {
    for (auto& c : hfg().channels) {
        if (channel != nullptr && c.channel == channel) {
            return &c;
        }
    }
    return nullptr;
}

// What the unit reads: kept for tests and handed to the bridge. Called with the lock held.
void toUnit(Channel& c, const std::string& text) {
    c.received.push_back(text);
    if (hfg().sink != nullptr) {
        // The slot number is the distance from the start of the array, so c must be an element of
        // it: the second slot gives 1. The sink gets the framed text, while received keeps the
        // plain one.
        hfg().sink(static_cast<uint8_t>(&c - hfg().channels.data()), hfpat::framed(text));
    }
}

// Stack thread: one event to the channel's callback, without the kit's lock.
void emit(uint8_t index, HfgEvent event, const std::function<void(HfgCallbackParms&)>& fill = {}) {
    HfgChannel* channel;
    HfgCallbackParms parms{};
    // A local copy, so that parms.p.addr stays valid without the lock. It ends with this call, and
    // a callback that needs the address later must copy it.
    BD_ADDR address;
    {
        Lock lock(core::mutex());
        Channel& c = hfg().channels[index];
        channel = c.channel;
        address = c.peer;
        parms.remDev = core::device(c.peer, false);
    }
    if (channel == nullptr || channel->callback == nullptr) {
        return;
    }
    parms.event = event;
    parms.p.addr = &address;
    if (fill) {
        // Runs after the defaults are in place, so it can replace them.
        fill(parms);
    }
    channel->callback(channel, &parms);
}

// Scheduled both when the unit asks and when a channel registers, as either may come first. The
// run that finds a registered channel, a waiting unit and an idle link raises the request; the
// others return.
void requestLink(uint8_t index) {
    {
        Lock lock(core::mutex());
        Channel& c = hfg().channels[index];
        if (c.channel == nullptr || !c.wanted || c.link != Link::Idle) {
            return;
        }
        // Set before the event, because HFG_ConnectionRsp accepts an answer only in this state and
        // may be called from within the callback.
        c.link = Link::Requested;
        BtRemoteDevice* remDev = core::device(c.peer, true);
        if (remDev->state == BDS_DISCONNECTED) {
            // The slot number keeps the values apart: 0x0090 for the first slot, 0x0091 for the
            // second. An ACL that is not disconnected is left as it is.
            core::setLink(remDev, BDS_CONNECTED, static_cast<uint16_t>(0x0090 + index));
            remDev->role = 1;  // the unit connected in: it is master
        }
    }
    emit(index, HFG_EVENT_SERVICE_CONNECT_REQ);
}

void linkDown(uint8_t index, uint16_t reason) {
    {
        Lock lock(core::mutex());
        Channel& c = hfg().channels[index];
        // Makes a second call harmless to the channel: with two disconnects scheduled, only the
        // first produces an event.
        if (c.link == Link::Idle) {
            return;
        }
        c.link = Link::Idle;
        // Both are settings the unit made for this link, so it has to ask again on the next one.
        // The indicator values are kept.
        c.reporting = c.extendedErrors = false;
        if (c.channel != nullptr) {
            c.channel->remDev = nullptr;
            c.channel->flags = 0;
            // Undone in the reverse order of slcComplete: first the audio handler, then the data
            // link.
            CmgrDeregisterAudioHandler(&c.channel->cmgrHandler);
            CMGR_RemoveDataLink(&c.channel->cmgrHandler);
        }
    }
    emit(index, HFG_EVENT_SERVICE_DISCONNECTED, [reason](HfgCallbackParms& p) { p.reason = reason; });
}

// Called by handleSlc with the lock held. That is why the connected event is scheduled and not
// emitted directly: the callback must run without the lock.
void slcComplete(Channel& c, uint8_t index) {
    c.link = Link::Open;
    if (c.channel != nullptr) {
        c.channel->remDev = core::device(c.peer, false);
        // Each link starts with CVSD; another codec is set only when the unit selects one.
        c.channel->codecId = HFG_CODEC_CVSD;
        CMGR_CreateDataLink(&c.channel->cmgrHandler, &c.peer);
        CmgrRegisterAudioHandler(&c.channel->cmgrHandler, false);
    }
    core::schedule([index] { emit(index, HFG_EVENT_SERVICE_CONNECTED); });
}

// The unit's part of the service level connection, as it sends it.
std::vector<std::string> slcLines(const Channel& c, uint32_t local) {
    std::vector<std::string> lines{"AT+BRSF=" + std::to_string(c.announcedFeatures), "AT+CIND=?", "AT+CIND?",
                                   "AT+CMER=3,0,0,1"};
    // The unit asks for the hold features only if both sides support three-way calling. handleSlc
    // applies the same test to decide which line ends the setup, so the two conditions must be
    // changed together.
    if ((c.announcedFeatures & kHfThreeWay) && (local & HFG_FEATURE_THREE_WAY_CALLS)) {
        lines.push_back("AT+CHLD=?");
    }
    return lines;
}

// The lines of the service level connection, answered by the kit. True when handled.
bool handleSlc(Channel& c, uint8_t index, const hfpat::UnitLine& line) {
    using K = hfpat::UnitLine;
    // Relies on unitFeatures, so AT+BRSF has to be handled before AT+CMER, as slcLines orders
    // them.
    const bool threeWay =
        (c.unitFeatures & kHfThreeWay) && (hfg().localFeatures & HFG_FEATURE_THREE_WAY_CALLS);
    // These lines are also answered once the link is open, for instance a later AT+CIND?. The
    // Link::Slc tests below keep them from completing the setup twice.
    switch (line.kind) {
        case K::Brsf:
            c.unitFeatures = line.value;
            toUnit(c, "+BRSF: " + std::to_string(hfg().localFeatures));
            toUnit(c, "OK");
            // The value is copied into the job, since line is gone by the time it runs.
            core::schedule([index, f = line.value] {
                emit(index, HFG_EVENT_HANDSFREE_FEATURES, [f](HfgCallbackParms& p) { p.p.features = f; });
            });
            return true;
        case K::CindTest:
            toUnit(c,
                   "+CIND: (\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"callheld\",(0-2)),"
                   "(\"battchg\",(0-5)),(\"signal\",(0-5)),(\"roam\",(0,1))");
            toUnit(c, "OK");
            return true;
        case K::CindRead: {
            std::string text = "+CIND: ";
            // The positions must match the order in the AT+CIND=? answer above. With places 1, 5
            // and 6 set to 1, 3 and 5 and the rest 0, the text is "+CIND: 1,0,0,0,3,5,0".
            for (std::size_t i = 1; i <= 7; ++i) {
                text += std::to_string(c.indicators[i]) + (i < 7 ? "," : "");
            }
            toUnit(c, text);
            toUnit(c, "OK");
            return true;
        }
        case K::Cmer:
            c.reporting = line.value == 1;
            toUnit(c, "OK");
            // Without three-way calling on both sides no AT+CHLD=? follows, so the setup ends
            // here; otherwise it ends with that line.
            if (c.link == Link::Slc && !threeWay) {
                slcComplete(c, index);
            }
            return true;
        case K::ChldTest:
            toUnit(c, "+CHLD: (0,1,1x,2,2x,3,4)");
            toUnit(c, "OK");
            if (c.link == Link::Slc) {
                slcComplete(c, index);
            }
            return true;
        default:
            return false;
    }
}

// Stack thread: one line of the unit.
void handleLine(uint8_t index, const std::string& text) {
    // Decoding needs no shared state and is done before the lock is taken.
    const hfpat::UnitLine line = hfpat::decodeUnitLine(text);
    using K = hfpat::UnitLine;
    {
        Lock lock(core::mutex());
        Channel& c = hfg().channels[index];
        if (line.kind == K::Empty) {
            return;
        }
        if (c.channel == nullptr || c.link == Link::Idle || c.link == Link::Requested) {
            return;  // no link: nobody hears the unit
        }
        // Setup lines are answered here in full; apart from the features event and the connected
        // event, the channel does not see them.
        if (handleSlc(c, index, line)) {
            return;
        }
        // While the setup is still running, any line that is not part of it is refused and not
        // reported.
        if (c.link != Link::Open) {
            toUnit(c, "ERROR");
            return;
        }
        // Only the value 1 turns extended errors on. The setting changes how HFG_SendHfResults
        // renders a result; the line itself still goes on to the channel as an event.
        if (line.kind == K::Cmee) {
            c.extendedErrors = line.value == 1;
        }
        if (line.event == HFG_EVENT_CODEC_SELECTED && c.channel != nullptr) {
            // Stored before the event goes out, so a callback that continues with
            // HFG_CompleteCodecNegotiation already finds the selected codec in the channel.
            c.channel->codecId = static_cast<uint16_t>(line.value);
        }
        // Lines the kit answers itself and then reports.
        switch (line.event) {
            case HFG_EVENT_HF_INDICATORS:
            case HFG_EVENT_HF_INDICATOR_VALUE:
            case HFG_EVENT_HF_CODECS:
            case HFG_EVENT_CODEC_SELECTED:
            case HFG_EVENT_CODEC_CONNECT_IND:
                if (line.kind == K::Event) {
                    toUnit(c, "OK");
                }
                break;
            // Other lines get no reply here; the channel answers them itself, for example through
            // HFG_SendHfResults with done set.
            default:
                break;
        }
    }
    // These records live on this stack frame, and emit calls the channel before it returns.
    // Pointers to them, and to line.text, are valid only during the callback.
    HfgHfIndicators indicators{};
    HfgHfIndicatorValue indicatorValue{};
    HfgCallHold hold{line.holdAction, line.holdIndex};
    HfgAtData data{reinterpret_cast<const uint8_t*>(line.text.data()),
                   static_cast<uint16_t>(line.text.size())};
    // A line the decoder did not recognise as an event is passed on as raw text, with its length.
    if (line.kind == K::Raw) {
        emit(index, HFG_EVENT_AT_COMMAND_DATA, [&](HfgCallbackParms& p) { p.p.data = &data; });
        return;
    }
    emit(index, line.event, [&](HfgCallbackParms& p) {
        switch (line.event) {
            case HFG_EVENT_DIAL_NUMBER:
            case HFG_EVENT_MEMORY_DIAL:
                p.p.phoneNumber = line.text.c_str();
                break;
            case HFG_EVENT_CALL_HOLD:
                p.p.hold = &hold;
                break;
            case HFG_EVENT_RESPONSE_HOLD:
                p.p.respHold = static_cast<uint8_t>(line.value);
                break;
            case HFG_EVENT_ENABLE_CALLER_ID:
            case HFG_EVENT_ENABLE_CALL_WAITING:
            case HFG_EVENT_ENABLE_VOICE_RECOGNITION:
                // Only 1 counts as enabled; any other value the decoder lets through reads as off.
                p.p.enabled = line.value == 1;
                break;
            case HFG_EVENT_GENERATE_DTMF:
                p.p.dtmf = static_cast<uint8_t>(line.value);
                break;
            case HFG_EVENT_REPORT_MIC_VOLUME:
            case HFG_EVENT_REPORT_SPK_VOLUME:
                p.p.gain = static_cast<uint8_t>(line.value);
                break;
            case HFG_EVENT_HF_CODECS:
                p.p.codecs = static_cast<uint8_t>(line.value);
                break;
            case HFG_EVENT_CODEC_SELECTED:
                p.p.codec = static_cast<uint8_t>(line.value);
                break;
            case HFG_EVENT_HF_INDICATORS:
                indicators.count = static_cast<uint8_t>(line.ids.size());
                std::copy(line.ids.begin(), line.ids.end(), indicators.ids);
                p.p.hfIndicators = &indicators;
                break;
            case HFG_EVENT_HF_INDICATOR_VALUE:
                indicatorValue = HfgHfIndicatorValue{line.indicator, line.value};
                p.p.hfIndicatorValue = &indicatorValue;
                break;
            default:
                break;
        }
    });
}

// Stack thread: the channel's audio link came up, failed or went down.
void onChannelAudio(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    if (event != CMEVENT_AUDIO_LINK_CON && event != CMEVENT_AUDIO_LINK_DIS) {
        return;
    }
    uint8_t index = 0;
    {
        Lock lock(core::mutex());
        Channel* c = nullptr;
        for (auto& candidate : hfg().channels) {
            // The handler is a member of the registered HfgChannel, so its address identifies the
            // slot. A handler whose channel has been deregistered matches none and its event is
            // dropped.
            if (candidate.channel != nullptr && &candidate.channel->cmgrHandler == handler) {
                c = &candidate;
            }
        }
        if (c == nullptr) {
            return;
        }
        index = static_cast<uint8_t>(c - hfg().channels.data());
    }
    // Copied into the lambda along with status, so a failed connection reaches the channel as
    // HFG_EVENT_AUDIO_CONNECTED with a status other than success.
    const uint8_t errCode = handler->errCode;
    emit(index, event == CMEVENT_AUDIO_LINK_CON ? HFG_EVENT_AUDIO_CONNECTED : HFG_EVENT_AUDIO_DISCONNECTED,
         [status, errCode](HfgCallbackParms& p) {
             p.status = status;
             p.reason = errCode;
         });
}

// A result taken: the record comes back with event 30 on the stack thread.
BtStatus handBack(Channel& c, AtResults* response, uint16_t command) {
    response->command = command;
    response->inUse = 1;
    const uint8_t index = static_cast<uint8_t>(&c - hfg().channels.data());
    core::schedule([index, response] {
        // Cleared before the event, so the callback can use the record for its next result. It is
        // cleared even if the channel is gone by then, in which case emit delivers nothing.
        response->inUse = 0;
        emit(index, HFG_EVENT_RESPONSE_COMPLETE,
             [response](HfgCallbackParms& p) { p.p.response = response; });
    });
    return BT_STATUS_PENDING;
}

// Checks shared by the sends; the channel when the result can go out.
Channel* sendable(HfgChannel* channel, AtResults* response, BtStatus& status) {
    Channel* c = find(channel);
    if (c == nullptr || response == nullptr) {
        status = kInvalidParm;
        return nullptr;
    }
    if (c->link != Link::Open) {
        status = BT_STATUS_NO_CONNECTION;
        return nullptr;
    }
    return c;
}

}  // namespace

void hfgUnitConnect(uint8_t channel, const BD_ADDR& address, uint32_t features) {
    if (channel >= kChannels) {
        return;
    }
    {
        Lock lock(core::mutex());
        Channel& c = hfg().channels[channel];
        // Remembered even if no channel is registered yet; HFG_RegisterEx then schedules the
        // request again.
        c.wanted = true;
        c.peer = address;
        c.announcedFeatures = features;
    }
    core::schedule([channel] { requestLink(channel); });
}

void hfgUnitDisconnect(uint8_t channel) {
    if (channel >= kChannels) {
        return;
    }
    {
        Lock lock(core::mutex());
        // Cleared at once, so a requestLink that is still waiting to run finds nothing wanted and
        // gives up.
        hfg().channels[channel].wanted = false;
    }
    core::schedule([channel] { linkDown(channel, kLinkDiscon); });
}

void hfgUnitSend(uint8_t channel, const std::string& line) {
    if (channel < kChannels) {
        // The line is copied into the job and handled on the stack thread, so the caller's string
        // may go away at once. A slot number of 2 or more is ignored.
        core::schedule([channel, line] { handleLine(channel, line); });
    }
}

std::vector<std::string> hfgUnitReceived(uint8_t channel) {
    Lock lock(core::mutex());
    return channel < kChannels ? hfg().channels[channel].received : std::vector<std::string>{};
}

bool hfgUnitConnected(uint8_t channel) {
    Lock lock(core::mutex());
    return channel < kChannels && hfg().channels[channel].link == Link::Open;
}

std::vector<uint8_t> hfgIndicators(uint8_t channel) {
    Lock lock(core::mutex());
    if (channel >= kChannels) {
        return {};
    }
    const auto& i = hfg().channels[channel].indicators;
    // All eight places are returned, so the position in the result equals the indicator number.
    return std::vector<uint8_t>(i.begin(), i.end());
}

void hfgSetUnitSink(HfgUnitSink sink) {
    Lock lock(core::mutex());
    hfg().sink = sink;
}

namespace hfgcore {

void hfgReset() {
    Lock lock(core::mutex());
    // The sink outlives the reset, so whoever installed it keeps receiving lines. Everything else
    // returns to its defaults, and registered channels are dropped without an event.
    const HfgUnitSink sink = hfg().sink;
    hfg() = Hfg{};
    hfg().sink = sink;
}

}  // namespace hfgcore
}  // namespace btkit

using namespace btkit;

extern "C" {

BtStatus HFG_RegisterEx(HfgChannel* channel, const HfgRegistration* registration) {
    core::record("HFG_RegisterEx");
    if (channel == nullptr || registration == nullptr || registration->callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    // Only the program that serves hands-free units opens their sockets.
    if (!startHfgBridge()) {
        return BT_STATUS_FAILED;
    }
    uint8_t index;
    {
        Lock lock(core::mutex());
        if (find(channel) != nullptr) {
            return BT_STATUS_IN_USE;
        }
        auto free = std::find_if(hfg().channels.begin(), hfg().channels.end(),
                                 [](const Channel& c) { return c.channel == nullptr; });
        // Two slots exist, so a third channel is refused until one is deregistered.
        if (free == hfg().channels.end()) {
            return BT_STATUS_FAILED;
        }
        const BtStatus status = core::resultOf("HFG_RegisterEx", BT_STATUS_SUCCESS);
        if (status != BT_STATUS_SUCCESS) {
            return status;
        }
        index = static_cast<uint8_t>(free - hfg().channels.begin());
        // The channel is filled in completely before the slot points to it in the last step; from
        // then on the stack thread can find it.
        CMGR_RegisterHandler(&channel->cmgrHandler, onChannelAudio);
        channel->callback = registration->callback;
        channel->index = index;
        channel->remDev = nullptr;
        hfg().channels[index].channel = channel;
    }
    // A unit that asked before the registration gets its connect request now; if none is waiting,
    // the job does nothing.
    core::schedule([index] { requestLink(index); });
    return BT_STATUS_SUCCESS;
}

BtStatus HFG_Deregister(HfgChannel* channel) {
    core::record("HFG_Deregister");
    Lock lock(core::mutex());
    Channel* c = find(channel);
    if (c == nullptr) {
        return BT_STATUS_NOT_FOUND;
    }
    // These belong to the unit and not to the registration: with wanted kept, the next channel in
    // this slot gets a connect request again. The indicators and received lines start over.
    const bool wanted = c->wanted;
    const BD_ADDR peer = c->peer;
    CMGR_DeregisterHandler(&channel->cmgrHandler);
    *c = Channel{};
    c->wanted = wanted;
    c->peer = peer;
    return BT_STATUS_SUCCESS;
}

BtStatus HFG_ConnectionRsp(HfgChannel* channel, uint8_t accept, const BD_ADDR* address) {
    core::record("HFG_ConnectionRsp", {accept});
    std::vector<std::string> lines;
    uint8_t index;
    {
        Lock lock(core::mutex());
        Channel* c = find(channel);
        // An answer counts only while a request is pending, and only for the address that asked.
        if (c == nullptr || address == nullptr || c->link != Link::Requested ||
            std::memcmp(address->addr, c->peer.addr, 6) != 0) {
            return BT_STATUS_FAILED;
        }
        index = static_cast<uint8_t>(c - hfg().channels.data());
        // Only the value 1 accepts. A refusal also clears wanted, so the unit has to ask again
        // before another request is raised.
        if (accept != 1) {
            c->link = Link::Idle;
            c->wanted = false;
            return BT_STATUS_SUCCESS;
        }
        c->link = Link::Slc;
        lines = slcLines(*c, hfg().localFeatures);
    }
    // Scheduled ahead of the unit's lines, so the channel hears of the connection before the
    // features event that AT+BRSF causes.
    core::schedule([index] { emit(index, HFG_EVENT_SERVICE_CONNECT_IND); });
    for (const auto& line : lines) {
        hfgUnitSend(index, line);
    }
    return BT_STATUS_PENDING;
}

BtStatus HFG_DisconnectServiceLink(HfgChannel* channel) {
    core::record("HFG_DisconnectServiceLink");
    Lock lock(core::mutex());
    Channel* c = find(channel);
    if (c == nullptr || c->link == Link::Idle) {
        return BT_STATUS_NO_CONNECTION;
    }
    const uint8_t index = static_cast<uint8_t>(c - hfg().channels.data());
    // Keeps a later registration from raising the request again by itself. A request not yet
    // answered can be ended this way too.
    c->wanted = false;
    core::schedule([index] { linkDown(index, kUserRequest); });
    return BT_STATUS_PENDING;
}

uint32_t HFG_GetLocalFeatures(void) {
    Lock lock(core::mutex());
    return hfg().localFeatures;
}

BtStatus HFG_SetLocalFeatures(uint32_t features) {
    core::record("HFG_SetLocalFeatures", {features});
    Lock lock(core::mutex());
    // Set this before a link is being set up: the AT+BRSF answer, the choice of setup lines and
    // the line that ends the setup all read the value at different moments.
    hfg().localFeatures = features;
    return BT_STATUS_SUCCESS;
}

uint32_t HFG_UnitFeatures(HfgChannel* channel) {
    Lock lock(core::mutex());
    Channel* c = find(channel);
    // 0 for an unknown channel or before the first AT+BRSF. The value is kept when the link goes
    // down.
    return c != nullptr ? c->unitFeatures : 0;
}

BtStatus HFG_SendHfResults(HfgChannel* channel, uint16_t command, uintptr_t parms, uint16_t,
                           AtResults* response, bool done) {
    core::record("HFG_SendHfResults", {command});
    Lock lock(core::mutex());
    BtStatus status;
    Channel* c = sendable(channel, response, status);
    if (c == nullptr) {
        return status;
    }
    // An empty rendering sends no line of its own, so with done set the unit reads just "OK". With
    // done false, several results can go out ahead of one final "OK".
    const std::string text = hfpat::renderResult(command, parms, c->extendedErrors);
    if (!text.empty()) {
        toUnit(*c, text);
    }
    if (done) {
        toUnit(*c, "OK");
    }
    return handBack(*c, response, command);
}

BtStatus HFG_SetIndicatorValue(HfgChannel* channel, uint8_t indicator, uint8_t value, AtResults* response) {
    core::record("HFG_SetIndicatorValue", {indicator, value});
    Lock lock(core::mutex());
    Channel* c = find(channel);
    if (c == nullptr || response == nullptr || indicator < HFG_IND_SERVICE || indicator > HFG_IND_ROAMING) {
        return kInvalidParm;
    }
    const bool changed = c->indicators[indicator] != value;
    // Stored before the link is checked: even when BT_STATUS_NO_CONNECTION is returned, the next
    // AT+CIND? reads the new value.
    c->indicators[indicator] = value;
    if (c->link != Link::Open) {
        return BT_STATUS_NO_CONNECTION;
    }
    // Here response is not taken and no completion event follows. Signal 3 set to 3 again ends
    // here; 3 changed to 4 is sent if the unit turned reporting on, and returns BT_STATUS_PENDING.
    if (!changed || !c->reporting) {
        return BT_STATUS_SUCCESS;
    }
    toUnit(*c, hfpat::renderIndicator(indicator, value));
    return handBack(*c, response, 0);
}

BtStatus HFG_EnableVoiceRec(HfgChannel* channel, uint8_t state, AtResults* response) {
    core::record("HFG_EnableVoiceRec", {state});
    Lock lock(core::mutex());
    BtStatus status;
    Channel* c = sendable(channel, response, status);
    if (c == nullptr) {
        return status;
    }
    // Sent without a closing "OK", as it reports a state and does not end a command of the unit.
    toUnit(*c, "+BVRA: " + std::to_string(state));
    return handBack(*c, response, 0);
}

BtStatus HFG_SendSupportedHfInd(HfgChannel* channel, const uint16_t* ids, uint8_t count,
                                AtResults* response) {
    core::record("HFG_SendSupportedHfInd", {count});
    Lock lock(core::mutex());
    BtStatus status;
    Channel* c = sendable(channel, response, status);
    // c is tested first because status has a value only when c is null.
    if (c == nullptr || (count > 0 && ids == nullptr)) {
        return c == nullptr ? status : kInvalidParm;
    }
    std::string text = "+BIND: (";
    // The comma goes before each id but the first: ids 1 and 2 give "+BIND: (1,2)", and a count of
    // 0 gives "+BIND: ()".
    for (uint8_t i = 0; i < count; ++i) {
        text += (i ? "," : "") + std::to_string(ids[i]);
    }
    toUnit(*c, text + ")");
    toUnit(*c, "OK");
    return handBack(*c, response, 0);
}

BtStatus HFG_SendHfIndicatorState(HfgChannel* channel, uint16_t id, uint8_t state, AtResults* response) {
    core::record("HFG_SendHfIndicatorState", {id, state});
    Lock lock(core::mutex());
    BtStatus status;
    Channel* c = sendable(channel, response, status);
    if (c == nullptr) {
        return status;
    }
    toUnit(*c, "+BIND: " + std::to_string(id) + "," + std::to_string(state));
    toUnit(*c, "OK");
    return handBack(*c, response, 0);
}

BtStatus HFG_CreateAudioLink(HfgChannel* channel) {
    core::record("HFG_CreateAudioLink");
    Lock lock(core::mutex());
    Channel* c = find(channel);
    if (c == nullptr || c->link != Link::Open) {
        return BT_STATUS_NO_CONNECTION;
    }
    // Returns the connection manager's status; the outcome reaches the channel later through
    // onChannelAudio.
    return CMGR_CreateAudioLink(&channel->cmgrHandler);
}

BtStatus HFG_CreateAudioLinkEx(HfgChannel* channel, uint8_t, uint16_t codec) {
    core::record("HFG_CreateAudioLinkEx", {codec});
    Lock lock(core::mutex());
    Channel* c = find(channel);
    if (c == nullptr || c->link != Link::Open) {
        return BT_STATUS_NO_CONNECTION;
    }
    // Negotiation is skipped if the unit does not support it or the channel already uses the
    // codec; the audio link is then created directly.
    if (!(c->unitFeatures & HFG_HF_FEATURE_CODEC_NEGOTIATION) || channel->codecId == codec) {
        return CMGR_CreateAudioLink(&channel->cmgrHandler);
    }
    // Audio is not started yet. The unit reads "+BCS: " with the codec and answers with its
    // selection, which handleLine reports; the channel then calls HFG_CompleteCodecNegotiation to
    // clear the flag and create the audio link.
    channel->flags |= HFG_FLAG_CODEC_NEGOTIATION;
    toUnit(*c, "+BCS: " + std::to_string(codec));
    return BT_STATUS_PENDING;
}

BtStatus HFG_CompleteCodecNegotiation(HfgChannel* channel) {
    core::record("HFG_CompleteCodecNegotiation");
    Lock lock(core::mutex());
    Channel* c = find(channel);
    if (c == nullptr || c->link != Link::Open) {
        return BT_STATUS_NO_CONNECTION;
    }
    // Clears this one bit and keeps the others; the cast brings the complement, which is computed
    // as int, back to the width of the mask.
    channel->flags &= static_cast<uint8_t>(~HFG_FLAG_CODEC_NEGOTIATION);
    return CMGR_CreateAudioLink(&channel->cmgrHandler);
}

BtStatus HFG_DisconnectAudioLink(HfgChannel* channel) {
    core::record("HFG_DisconnectAudioLink");
    Lock lock(core::mutex());
    Channel* c = find(channel);
    // Only the registration is required, not an open service link, so audio can still be removed
    // after that link is gone.
    if (c == nullptr) {
        return BT_STATUS_NO_CONNECTION;
    }
    return CMGR_RemoveAudioLink(&channel->cmgrHandler);
}

bool HFG_IsAudioUp(HfgChannel* channel) {
    Lock lock(core::mutex());
    Channel* c = find(channel);
    // The lookup comes first, so the handler of an unregistered or null channel is never passed
    // on.
    return c != nullptr && CMGR_IsAudioUp(&channel->cmgrHandler);
}

BtStatus ME_SwitchRole(BtRemoteDevice* remDev) {
    core::record("ME_SwitchRole");
    if (remDev == nullptr) {
        return BT_STATUS_FAILED;
    }
    const BtStatus status = core::resultOf("ME_SwitchRole", BT_STATUS_PENDING);
    // Any other result is returned as it is, with the role unchanged and no event.
    if (status == BT_STATUS_PENDING) {
        core::schedule([remDev] {
            {
                Lock lock(core::mutex());
                // Written before the event is dispatched, so handlers already see the new role in
                // the device. remDev is held only by pointer and must still exist when the job
                // runs.
                remDev->role = 0;
            }
            BtEvent event{};
            event.eType = BTEVENT_ROLE_CHANGE;
            event.p.roleChange.remDev = remDev;
            event.p.roleChange.newRole = 0;
            core::dispatch(event);
        });
    }
    return status;
}

}  // extern "C"
