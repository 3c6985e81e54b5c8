// The stand-in kit's connection manager: handlers, data (ACL) links and audio links of the
// device model, their events on the stack thread, and their injection by tests.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/KitCore.h"

namespace btkit {
namespace {

enum : uint8_t { kDataLink = 0x01, kAudio = 0x02, kAudioRequests = 0x04 };

constexpr uint8_t kPageTimeout = 0x04;
constexpr uint8_t kLocalTerminated = 0x16;

using Key = std::array<uint8_t, 6>;

Key keyOf(const BD_ADDR& address) {
    Key key;
    std::memcpy(key.data(), address.addr, key.size());
    return key;
}

BD_ADDR addressOf(const Key& key) {
    BD_ADDR address;
    std::memcpy(address.addr, key.data(), key.size());
    return address;
}

// Connection-manager state of one device.
struct Link {
    bool opened = false;      // this manager opened the ACL
    bool connecting = false;  // a data link is being set up
    bool requested = false;   // the device asked for an audio link
    bool audioPending = false;
    bool audioUp = false;
    BtScoConnect sco{};
};

struct Cmgr {
    std::vector<CmgrHandler*> handlers;
    std::map<Key, Link> links;  // stable addresses for the scoConnect pointers handed out
    std::map<std::string, std::deque<Outcome>> outcomes;
    std::vector<std::vector<uint8_t>> scoSent;
    uint16_t nextAcl = 0x0040;
    uint16_t nextSco = 0x0100;
    uint8_t defaultParms = 0;
};

Cmgr& cmgr() {
    static Cmgr instance;
    return instance;
}

using Lock = std::lock_guard<std::recursive_mutex>;

bool registered(const CmgrHandler* handler) {
    const auto& h = cmgr().handlers;
    return handler && std::find(h.begin(), h.end(), handler) != h.end();
}

bool onDevice(const CmgrHandler* handler, const Key& key) {
    return handler->remDev && keyOf(handler->remDev->bdAddr) == key;
}

// The handler's device link, or null without a device.
Link* linkOf(const CmgrHandler* handler) {
    return handler->remDev ? &cmgr().links[keyOf(handler->remDev->bdAddr)] : nullptr;
}

bool hasAudioRecord(const Link& link) {
    return link.requested || link.audioPending || link.audioUp;
}

// Registered handlers of the device with any of `flags`, and `extra` when registered.
std::vector<CmgrHandler*> handlersOf(const Key& key, uint8_t flags, CmgrHandler* extra = nullptr) {
    std::vector<CmgrHandler*> out;
    for (CmgrHandler* h : cmgr().handlers) {
        if (onDevice(h, key) && (h->flags & flags)) {
            out.push_back(h);
        }
    }
    if (extra && registered(extra) && std::find(out.begin(), out.end(), extra) == out.end()) {
        out.push_back(extra);
    }
    return out;
}

// Calls each handler that is still registered when its turn comes; no lock is held during a call.
void deliver(const std::vector<CmgrHandler*>& targets, const Key& key, CmgrEvent event, BtStatus status,
             uint8_t errCode) {
    for (CmgrHandler* h : targets) {
        CmgrCallback callback;
        {
            Lock lock(core::mutex());
            if (!registered(h)) {
                continue;
            }
            Link& link = cmgr().links[key];
            h->errCode = errCode;
            h->scoConnect = hasAudioRecord(link) && onDevice(h, key) ? &link.sco : nullptr;
            callback = h->callback;
        }
        callback(h, event, status);
    }
}

Outcome takeOutcome(const char* function, Outcome fallback) {
    Lock lock(core::mutex());
    auto& queue = cmgr().outcomes[function];
    if (queue.empty()) {
        return fallback;
    }
    Outcome next = queue.front();
    queue.pop_front();
    return next;
}

uint16_t voiceSettings(uint8_t airMode) {
    static const uint16_t coding[] = {1, 2, 0, 3};  // u-law, a-law, CVSD, transparent
    return static_cast<uint16_t>(0x0060 | coding[airMode & 3]);
}

uint8_t defaultAirMode(uint8_t linkType) {
    return linkType == BLT_ESCO && cmgr().defaultParms >= 6 ? BSAM_TRANSPARENT : BSAM_CVSD;
}

// The device's ACL comes up, keeping a handle it already has.
void connect(BtRemoteDevice* remDev) {
    core::setLink(remDev, BDS_CONNECTED, remDev->hciHandle ? remDev->hciHandle : cmgr().nextAcl++);
}

void bind(CmgrHandler* handler, BtRemoteDevice* remDev) {
    handler->remDev = remDev;
    handler->bdc = core::contextOf(remDev);
    handler->flags |= kDataLink;
}

// Takes down an ACL this manager opened once no handler holds it.
void close(const Key& key, Link& link) {
    link.opened = false;
    const BD_ADDR address = addressOf(key);
    core::schedule([address] { core::linkDown(address, kLocalTerminated); });
}

// Lets go of the handler's data link; an ACL this manager opened goes down with its last user.
void release(CmgrHandler* handler) {
    if (!handler->remDev) {
        handler->flags &= static_cast<uint8_t>(~kDataLink);
        return;
    }
    const Key key = keyOf(handler->remDev->bdAddr);
    const bool held = handler->flags & kDataLink;
    handler->flags = 0;
    handler->remDev = nullptr;
    handler->bdc = nullptr;
    handler->scoConnect = nullptr;
    Link& link = cmgr().links[key];
    if (held && link.opened && !link.connecting && handlersOf(key, kDataLink).empty()) {
        close(key, link);
    }
}

// Stack thread: the pending data link of the device completes.
void dataLinkComplete(const Key& key, Outcome outcome) {
    std::vector<CmgrHandler*> targets;
    BtRemoteDevice* remDev;
    {
        Lock lock(core::mutex());
        remDev = core::device(addressOf(key), false);
        if (!remDev) {
            return;
        }
        Link& link = cmgr().links[key];
        link.connecting = false;
        targets = handlersOf(key, kDataLink);
        if (outcome.status == BT_STATUS_SUCCESS) {
            connect(remDev);
            if (targets.empty() && link.opened) {  // every handler let go while it was set up
                close(key, link);
            }
        } else {
            link.opened = false;
            core::setLink(remDev, BDS_DISCONNECTED, 0);
            for (CmgrHandler* h : targets) {
                h->flags &= static_cast<uint8_t>(~kDataLink);
            }
        }
    }
    core::dispatch(BTEVENT_LINK_CONNECT_CNF, outcome.errCode, remDev);
    deliver(targets, key, CMEVENT_DATA_LINK_CON_CNF, outcome.status, outcome.errCode);
}

// Stack thread: the device connects in.
void incomingLink(const Key& key) {
    std::vector<CmgrHandler*> targets;
    BtRemoteDevice* remDev;
    {
        Lock lock(core::mutex());
        remDev = core::device(addressOf(key), true);
        if (BtDeviceContext* context = core::contextOf(remDev)) {
            context->state |= BDS_IN_RANGE;
        }
        connect(remDev);
        targets = cmgr().handlers;
    }
    core::dispatch(BTEVENT_LINK_CONNECT_IND, 0, remDev);
    deliver(targets, key, CMEVENT_DATA_LINK_CON_IND, BT_STATUS_SUCCESS, 0);
}

// Stack thread: an audio link comes up or fails.
void audioComplete(const Key& key, Outcome outcome, uint8_t linkType, uint8_t airMode, CmgrHandler* extra) {
    std::vector<CmgrHandler*> targets;
    {
        Lock lock(core::mutex());
        Link& link = cmgr().links[key];
        link.requested = link.audioPending = false;
        link.audioUp = outcome.status == BT_STATUS_SUCCESS;
        link.sco = BtScoConnect{};
        if (link.audioUp) {
            link.sco.scoHciHandle = cmgr().nextSco++;
            link.sco.scoLinkType = linkType;
            link.sco.scoAirMode = airMode;
            link.sco.scoVoiceSettings = voiceSettings(airMode);
        }
        targets = handlersOf(key, kAudio, extra);
    }
    deliver(targets, key, CMEVENT_AUDIO_LINK_CON, outcome.status, outcome.errCode);
}

// Stack thread: the audio link drops.
void audioDown(const Key& key, Outcome outcome, CmgrHandler* extra) {
    std::vector<CmgrHandler*> targets;
    {
        Lock lock(core::mutex());
        Link& link = cmgr().links[key];
        link.requested = link.audioPending = link.audioUp = false;
        targets = handlersOf(key, kAudio, extra);
    }
    deliver(targets, key, CMEVENT_AUDIO_LINK_DIS, outcome.status, outcome.errCode);
}

// Stack thread: the ACL drops; audio link first, then the data links, then the global event.
void dropLink(const Key& key, BtStatus status, uint8_t reason) {
    std::vector<CmgrHandler*> targets;
    BtRemoteDevice* remDev;
    bool audio;
    {
        Lock lock(core::mutex());
        remDev = core::device(addressOf(key), false);
        if (!remDev) {
            return;
        }
        Link& link = cmgr().links[key];
        audio = hasAudioRecord(link);
    }
    if (audio) {
        audioDown(key, Outcome{BT_STATUS_SUCCESS, reason}, nullptr);
    }
    {
        Lock lock(core::mutex());
        Link& link = cmgr().links[key];
        link.opened = link.connecting = false;
        targets = handlersOf(key, kDataLink);
        for (CmgrHandler* h : targets) {
            h->flags &= static_cast<uint8_t>(~kDataLink);  // remDev stays for the event
        }
        core::setLink(remDev, BDS_DISCONNECTED, 0);
    }
    deliver(targets, key, CMEVENT_DATA_LINK_DIS, status, reason);
    core::dispatch(BTEVENT_LINK_DISCONNECT, reason, remDev);
}

void audioRequest(const Key& key, BtStatus status, uint8_t errCode, uint8_t linkType) {
    std::vector<CmgrHandler*> targets;
    {
        Lock lock(core::mutex());
        BtRemoteDevice* remDev = core::device(addressOf(key), false);
        if (!remDev || remDev->state != BDS_CONNECTED) {
            return;  // no ACL to ask on
        }
        Link& link = cmgr().links[key];
        link.requested = true;
        link.sco = BtScoConnect{};
        link.sco.scoLinkType = linkType;
        targets = handlersOf(key, kAudioRequests);
    }
    deliver(targets, key, CMEVENT_AUDIO_LINK_REQ, status, errCode);
}

// Stack thread: audio data received on, or a packet sent over, the device's audio link.
void audioData(const Key& key, CmgrEvent event, const std::vector<uint8_t>& data, BtPacket* packet) {
    std::vector<CmgrHandler*> targets;
    {
        Lock lock(core::mutex());
        if (!cmgr().links[key].audioUp && event == CMEVENT_AUDIO_DATA) {
            return;
        }
        targets = handlersOf(key, kAudio);
    }
    for (CmgrHandler* h : targets) {
        CmgrCallback callback;
        {
            Lock lock(core::mutex());
            if (!registered(h)) {
                continue;
            }
            h->audioData = data.data();
            h->audioDataLen = static_cast<uint16_t>(data.size());
            h->sentPacket = packet;
            callback = h->callback;
        }
        callback(h, event, BT_STATUS_SUCCESS);
    }
}

void apply(const CmgrInjection& in) {
    const Key key = keyOf(in.address);
    const Outcome outcome{in.status, in.errCode};
    switch (in.event) {
        case CMEVENT_DATA_LINK_CON_IND:
            incomingLink(key);
            break;
        case CMEVENT_DATA_LINK_CON_CNF:
            dataLinkComplete(key, outcome);
            break;
        case CMEVENT_DATA_LINK_DIS:
            dropLink(key, in.status, in.errCode);
            break;
        case CMEVENT_AUDIO_LINK_REQ:
            audioRequest(key, in.status, in.errCode, in.linkType);
            break;
        case CMEVENT_AUDIO_LINK_CON:
            audioComplete(key, outcome, in.linkType, in.airMode, nullptr);
            break;
        case CMEVENT_AUDIO_LINK_DIS:
            audioDown(key, outcome, nullptr);
            break;
        default: {
            std::vector<CmgrHandler*> targets;
            {
                Lock lock(core::mutex());
                targets = handlersOf(key, kDataLink | kAudio);
            }
            deliver(targets, key, in.event, in.status, in.errCode);
        }
    }
}

}  // namespace

namespace core {

void cmgrReset() {
    Lock lock(mutex());
    cmgr() = Cmgr{};
}

void linkDown(const BD_ADDR& address, uint8_t reason) {
    dropLink(keyOf(address), BT_STATUS_SUCCESS, reason);
}

void linkUp(const BD_ADDR& address) {
    incomingLink(keyOf(address));
}

bool linkHeld(const BD_ADDR& address) {
    Lock lock(core::mutex());
    return !handlersOf(keyOf(address), kDataLink).empty();
}

}  // namespace core

void queueOutcomes(const std::string& function, std::vector<Outcome> outcomes) {
    Lock lock(core::mutex());
    auto& queue = cmgr().outcomes[function];
    queue.insert(queue.end(), outcomes.begin(), outcomes.end());
}

void injectScoData(const BD_ADDR& address, std::vector<uint8_t> data, std::chrono::milliseconds delay) {
    const Key key = keyOf(address);
    core::schedule([key, data] { audioData(key, CMEVENT_AUDIO_DATA, data, nullptr); }, delay);
}

std::vector<std::vector<uint8_t>> scoSent() {
    Lock lock(core::mutex());
    return cmgr().scoSent;
}

void injectCmgr(const CmgrInjection& injection, std::chrono::milliseconds delay) {
    core::schedule([injection] { apply(injection); }, delay);
}

}  // namespace btkit

using namespace btkit;

extern "C" {

BtStatus CMGR_RegisterHandler(CmgrHandler* handler, CmgrCallback callback) {
    core::record("CMGR_RegisterHandler");
    if (!handler || !callback) {
        return BT_STATUS_FAILED;
    }
    Lock lock(core::mutex());
    if (registered(handler)) {
        return BT_STATUS_IN_USE;
    }
    BtStatus status = core::resultOf("CMGR_RegisterHandler", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        *handler = CmgrHandler{};
        handler->callback = callback;
        cmgr().handlers.push_back(handler);
    }
    return status;
}

BtStatus CMGR_DeregisterHandler(CmgrHandler* handler) {
    core::record("CMGR_DeregisterHandler");
    Lock lock(core::mutex());
    if (!registered(handler)) {
        return BT_STATUS_NOT_FOUND;
    }
    BtStatus status = core::resultOf("CMGR_DeregisterHandler", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        auto& h = cmgr().handlers;
        h.erase(std::remove(h.begin(), h.end(), handler), h.end());
        release(handler);  // after leaving the list: the handler no longer counts as a user
        handler->flags = 0;
    }
    return status;
}

BtStatus CMGR_CreateDataLink(CmgrHandler* handler, const BD_ADDR* address) {
    core::record("CMGR_CreateDataLink");
    Lock lock(core::mutex());
    if (!address || !registered(handler)) {
        return BT_STATUS_FAILED;
    }
    const Key key = keyOf(*address);
    if ((handler->flags & kDataLink) && handler->remDev && !onDevice(handler, key)) {
        return BT_STATUS_IN_USE;
    }
    BtRemoteDevice* remDev = core::device(*address, true);
    const bool up = remDev->state == BDS_CONNECTED;
    BtStatus status = core::resultOf("CMGR_CreateDataLink", up ? BT_STATUS_SUCCESS : BT_STATUS_PENDING);
    Link& link = cmgr().links[key];
    if (status == BT_STATUS_SUCCESS) {
        if (!up) {
            link.opened = true;
            connect(remDev);
        }
        bind(handler, remDev);
    } else if (status == BT_STATUS_PENDING) {
        bind(handler, remDev);
        if (!link.connecting) {
            link.connecting = true;
            link.opened = link.opened || !up;
            if (!up) {
                core::setLink(remDev, BDS_OUT_CON, remDev->hciHandle);
            }
            std::chrono::milliseconds delay;
            if (core::completes("CMGR_CreateDataLink", delay)) {
                core::schedule(
                    [key] {
                        BtDeviceContext* context = core::contextOf(core::device(addressOf(key), false));
                        const bool inRange = context && (context->state & BDS_IN_RANGE);
                        const Outcome model = inRange ? Outcome{} : Outcome{BT_STATUS_FAILED, kPageTimeout};
                        dataLinkComplete(key, takeOutcome("CMGR_CreateDataLink", model));
                    },
                    delay);
            }
        }
    }
    return status;
}

BtStatus CMGR_RemoveDataLink(CmgrHandler* handler) {
    core::record("CMGR_RemoveDataLink");
    Lock lock(core::mutex());
    if (!registered(handler)) {
        return BT_STATUS_FAILED;
    }
    BtStatus status = core::resultOf("CMGR_RemoveDataLink", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        release(handler);
    }
    return status;
}

bool CMGR_IsLinkUp(const CmgrHandler* handler) {
    Lock lock(core::mutex());
    return registered(handler) && (handler->flags & kDataLink) && handler->remDev &&
           handler->remDev->state == BDS_CONNECTED;
}

BtStatus CmgrRegisterAudioHandler(CmgrHandler* handler, bool requests) {
    core::record("CmgrRegisterAudioHandler", {requests});
    Lock lock(core::mutex());
    if (!registered(handler) || !(handler->flags & kDataLink) || !handler->remDev) {
        return BT_STATUS_NO_CONNECTION;
    }
    const Key key = keyOf(handler->remDev->bdAddr);
    const auto others = handlersOf(key, kAudioRequests);
    if (requests && !others.empty() && others.front() != handler) {
        return BT_STATUS_IN_USE;
    }
    BtStatus status = core::resultOf("CmgrRegisterAudioHandler", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        handler->flags |= static_cast<uint8_t>(kAudio | (requests ? kAudioRequests : 0));
        Link& link = cmgr().links[key];
        handler->scoConnect = hasAudioRecord(link) ? &link.sco : nullptr;
    }
    return status;
}

BtStatus CmgrDeregisterAudioHandler(CmgrHandler* handler) {
    core::record("CmgrDeregisterAudioHandler");
    Lock lock(core::mutex());
    if (!registered(handler) || !(handler->flags & kAudio)) {
        return BT_STATUS_NOT_FOUND;
    }
    BtStatus status = core::resultOf("CmgrDeregisterAudioHandler", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        handler->flags &= static_cast<uint8_t>(~(kAudio | kAudioRequests));
        handler->scoConnect = nullptr;
    }
    return status;
}

BtStatus CMGR_CreateAudioLink(CmgrHandler* handler) {
    core::record("CMGR_CreateAudioLink");
    Lock lock(core::mutex());
    if (!CMGR_IsLinkUp(handler)) {
        return BT_STATUS_NO_CONNECTION;
    }
    Link& link = *linkOf(handler);
    if (link.audioUp) {
        handler->scoConnect = &link.sco;
        return BT_STATUS_SUCCESS;
    }
    if (link.audioPending) {
        return BT_STATUS_IN_PROGRESS;
    }
    BtStatus status = core::resultOf("CMGR_CreateAudioLink", BT_STATUS_PENDING);
    std::chrono::milliseconds delay;
    if (status == BT_STATUS_PENDING) {
        link.audioPending = true;
        if (core::completes("CMGR_CreateAudioLink", delay)) {
            const Key key = keyOf(handler->remDev->bdAddr);
            const uint8_t airMode = defaultAirMode(BLT_ESCO);
            core::schedule(
                [key, airMode, handler] {
                    audioComplete(key, takeOutcome("CMGR_CreateAudioLink", Outcome{}), BLT_ESCO, airMode,
                                  handler);
                },
                delay);
        }
    }
    return status;
}

BtStatus CMGR_RemoveAudioLink(CmgrHandler* handler) {
    core::record("CMGR_RemoveAudioLink");
    Lock lock(core::mutex());
    Link* link = registered(handler) ? linkOf(handler) : nullptr;
    if (!link || !link->audioUp) {
        return BT_STATUS_NO_CONNECTION;
    }
    BtStatus status = core::resultOf("CMGR_RemoveAudioLink", BT_STATUS_PENDING);
    std::chrono::milliseconds delay;
    if (status == BT_STATUS_PENDING && core::completes("CMGR_RemoveAudioLink", delay)) {
        const Key key = keyOf(handler->remDev->bdAddr);
        core::schedule(
            [key, handler] {
                audioDown(key,
                          takeOutcome("CMGR_RemoveAudioLink", Outcome{BT_STATUS_SUCCESS, kLocalTerminated}),
                          handler);
            },
            delay);
    }
    return status;
}

BtStatus CMGR_AcceptAudioLink(CmgrHandler* handler, uint8_t reason) {
    core::record("CMGR_AcceptAudioLink", {reason});
    Lock lock(core::mutex());
    Link* link = registered(handler) ? linkOf(handler) : nullptr;
    if (!link || !link->requested) {
        return BT_STATUS_FAILED;
    }
    if (reason != 0) {
        BtStatus status = core::resultOf("CMGR_AcceptAudioLink", BT_STATUS_SUCCESS);
        if (status == BT_STATUS_SUCCESS) {
            link->requested = false;
        }
        return status;
    }
    BtStatus status = core::resultOf("CMGR_AcceptAudioLink", BT_STATUS_PENDING);
    std::chrono::milliseconds delay;
    if (status == BT_STATUS_PENDING) {
        link->requested = false;
        link->audioPending = true;
        if (core::completes("CMGR_AcceptAudioLink", delay)) {
            const Key key = keyOf(handler->remDev->bdAddr);
            const uint8_t linkType = link->sco.scoLinkType;
            const uint8_t airMode = defaultAirMode(linkType);
            core::schedule(
                [key, linkType, airMode, handler] {
                    audioComplete(key, takeOutcome("CMGR_AcceptAudioLink", Outcome{}), linkType, airMode,
                                  handler);
                },
                delay);
        }
    }
    return status;
}

bool CMGR_IsAudioUp(const CmgrHandler* handler) {
    Lock lock(core::mutex());
    Link* link = registered(handler) ? linkOf(handler) : nullptr;
    return link && link->audioUp;
}

BtStatus CMGR_SetAudioVoiceSettings(uint16_t settings) {
    core::record("CMGR_SetAudioVoiceSettings", {settings});
    return core::resultOf("CMGR_SetAudioVoiceSettings", BT_STATUS_SUCCESS);
}

BtStatus CMGR_SetAudioDefaultParms(uint8_t parms) {
    core::record("CMGR_SetAudioDefaultParms", {parms});
    BtStatus status = core::resultOf("CMGR_SetAudioDefaultParms", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        Lock lock(core::mutex());
        cmgr().defaultParms = parms;
    }
    return status;
}

BtStatus CMGR_SetAudioChannelType(uint8_t type) {
    core::record("CMGR_SetAudioChannelType", {type});
    return core::resultOf("CMGR_SetAudioChannelType", BT_STATUS_SUCCESS);
}

BtStatus CMGR_SetSniffTimer(CmgrHandler* handler, const BtSniffInfo* info, uint32_t ms) {
    if (!handler || !info) {
        core::record("CMGR_SetSniffTimer");
        return BT_STATUS_FAILED;
    }
    core::record("CMGR_SetSniffTimer",
                 {info->maxInterval, info->minInterval, info->attempt, info->timeout, ms});
    return core::resultOf("CMGR_SetSniffTimer", BT_STATUS_SUCCESS);
}

BtStatus CMGR_ClearSniffTimer(CmgrHandler* handler) {
    core::record("CMGR_ClearSniffTimer");
    if (!handler) {
        return BT_STATUS_FAILED;
    }
    return core::resultOf("CMGR_ClearSniffTimer", BT_STATUS_SUCCESS);
}

BtStatus SCO_SendData(BtScoConnect* sco, BtPacket* packet) {
    core::record("SCO_SendData");
    Lock lock(core::mutex());
    for (auto& entry : cmgr().links) {
        Link& link = entry.second;
        if (&link.sco != sco || !link.audioUp || packet == nullptr) {
            continue;
        }
        BtStatus status = core::resultOf("SCO_SendData", BT_STATUS_PENDING);
        if (status == BT_STATUS_PENDING) {
            cmgr().scoSent.emplace_back(packet->data, packet->data + packet->dataLen);
            const Key key = entry.first;
            core::schedule([key, packet] { audioData(key, CMEVENT_AUDIO_DATA_SENT, {}, packet); });
        }
        return status;
    }
    return BT_STATUS_NO_CONNECTION;
}

void ME_GetBdAddr(const BtRemoteDevice* remDev, BD_ADDR* address) {
    if (remDev && address) {
        *address = remDev->bdAddr;
    }
}

}  // extern "C"
