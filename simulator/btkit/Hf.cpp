// The stand-in kit's hands-free unit: one channel, its service level connection toward the
// simulated phone and its command queue; every event reaches the channel on the stack thread.
#include <cstring>
#include <mutex>

#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HfCore.h"
#include "simulator/btkit/KitCore.h"
#include "simulator/btkit/PhoneBridge.h"

namespace btkit {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kLocalFeatures = 0x3F;  // EC/NR, 3-way, CLI, voice recognition, volume, enhanced status
// Reported with kConnectionFailed when no phone answers at the address given to
// HF_CreateServiceLink.
constexpr uint8_t kPageTimeout = 0x04;
constexpr uint8_t kRemoteTerminated = 0x13;
constexpr uint8_t kLocalTerminated = 0x16;
constexpr BtStatus kConnectionFailed = 15;

// All state of the unit. Threads that call the HF_ functions and the stack thread share it, so
// each access is made under core::mutex(). That mutex is recursive, which lets a function holding
// it call another that locks again.
struct Hf {
    HfChannel* channel = nullptr;
    uint32_t localFeatures = kLocalFeatures;
    // Set when a link is requested or an incoming one accepted, cleared by serviceLinkUp or
    // channelDown. While it is set, a further HF_CreateServiceLink and HF_Deregister return
    // BT_STATUS_IN_USE.
    bool connecting = false;
    bool open = false;
    // Changes when audio is requested or dropped, ahead of the event that reports it.
    bool audio = false;
    bool running = false;    // the head command is with the phone
    bool aclOpened = false;  // the service link brought the phone's ACL up
    // Stays set after the link has dropped; serviceLinkDown still needs it then to find the ACL.
    BD_ADDR peer{};
};

Hf& hf() {
    static Hf instance;
    return instance;
}

// The null test comes first because hf().channel is null while nothing is registered, and a null
// argument would otherwise match it. The caller holds the lock.
bool isOpen(const HfChannel* channel) {
    return channel != nullptr && channel == hf().channel && hf().open;
}

// The phone's record in the device model, with its ACL up.
BtRemoteDevice* phoneLink() {
    BtRemoteDevice* remDev = core::device(hf().peer, true);
    if (remDev->state != BDS_CONNECTED) {
        core::setLink(remDev, BDS_CONNECTED, 0x0080);
        // Noted only when the ACL was not connected before. An ACL that was already up is
        // therefore left alone when the service link ends.
        hf().aclOpened = true;
    }
    return remDev;
}

bool same(const BD_ADDR& a, const BD_ADDR& b) {
    return std::memcmp(a.addr, b.addr, 6) == 0;
}

// Any state but BDS_DISCONNECTED counts as up, so this is wider than the BDS_CONNECTED test in
// phoneLink.
bool aclUp(const BD_ADDR& address) {
    const BtRemoteDevice* remDev = core::device(address, false);
    return remDev != nullptr && remDev->state != BDS_DISCONNECTED;
}

void runNext();

// Stack thread: the head command goes to the phone.
void runHead() {
    // A copy, so the phone can work on the command without the lock. The text it refers to is not
    // copied.
    HfCommand command{};
    {
        Lock lock(core::mutex());
        HfChannel* channel = hf().channel;
        // Between scheduling and this point the link may have dropped or the queue may have been
        // emptied. The running test keeps the head from being handed to the phone a second time
        // while its answer is outstanding.
        if (!hf().open || channel == nullptr || channel->queue == nullptr || hf().running) {
            return;
        }
        hf().running = true;
        command = *channel->queue;
    }
    phonecore::Answer answer = phonecore::execute(command);
    // With a silent answer the command stays at the head and running stays true, so nothing
    // further is sent until completeHead is called for it.
    if (answer.silent) {
        return;
    }
    // Completion goes first: the channel sees its command complete before the events that
    // answer.after reports as a consequence of it.
    hfcore::completeHead(answer.status, answer.cmeError);
    if (answer.after) {
        answer.after();
    }
}

// Posts the work instead of calling runHead, because queue and completeHead call this with the
// lock held and execute must run without it.
void runNext() {
    core::schedule(runHead);
}

// Queues a command of `type`; 2 when queued.
BtStatus queue(HfChannel* channel, HfCommand* command, uint8_t type, uint32_t arg1 = 0, uint32_t arg2 = 0,
               const char* text = nullptr, uint16_t len = 0) {
    Lock lock(core::mutex());
    // Tested before the link, so a null command gives 18 even when no link is open.
    if (command == nullptr) {
        return 18;  // INVALID_PARM
    }
    if (!isOpen(channel)) {
        return BT_STATUS_NO_CONNECTION;
    }
    // The caller's record itself is linked into the queue, not a copy. It has to stay alive and
    // must not be queued again until HF_EVENT_COMMAND_COMPLETE hands it back; the same goes for
    // the text.
    command->type = type;
    command->cmeError = 0;
    command->arg1 = arg1;
    command->arg2 = arg2;
    command->text = text;
    command->textLen = len;
    command->next = nullptr;
    // Walks the addresses of the next pointers, so an empty queue needs no special case: tail then
    // still points at channel->queue itself.
    HfCommand** tail = &channel->queue;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = command;
    // Only a command that became the head starts the run. With A and then B queued, A schedules
    // runHead and B just waits; completeHead schedules the run for B once A is done.
    if (channel->queue == command) {
        runNext();
    }
    return BT_STATUS_PENDING;
}

// Callers invoke this after releasing their own lock, so the callback may call back into the kit.
// parms lives on the caller's stack and is valid only during the callback.
void deliver(HfChannel* channel, HfCallbackParms& parms) {
    if (channel != nullptr && channel->callback != nullptr) {
        channel->callback(channel, &parms);
    }
}

}  // namespace

namespace hfcore {

// Collects channel and device under the lock, then fills and delivers without it. fill runs last
// and so can overwrite what was set before it; an empty fill is skipped.
void emit(HfEvent event, const std::function<void(HfCallbackParms&)>& fill, BtStatus status,
          uint8_t errCode) {
    HfChannel* channel;
    HfCallbackParms parms{};
    {
        Lock lock(core::mutex());
        channel = hf().channel;
        parms.remDev = core::device(hf().peer, false);
    }
    parms.event = event;
    parms.status = status;
    parms.errCode = errCode;
    if (fill) {
        fill(parms);
    }
    deliver(channel, parms);
}

void serviceLinkUp() {
    {
        Lock lock(core::mutex());
        if (hf().channel == nullptr) {
            return;
        }
        hf().connecting = false;
        // The state is switched before any event goes out, so a callback that reacts to
        // HF_EVENT_SERVICE_CONNECTED can already queue commands.
        hf().open = true;
        hf().channel->remDev = phoneLink();
    }
    // The order is what the channel observes: the phone's setup events, then the connected event,
    // then the indicator reports.
    phonecore::setUp();
    emit(HF_EVENT_SERVICE_CONNECTED, {}, BT_STATUS_SUCCESS, 0);
    phonecore::reportIndicators();
}

namespace {

// Stack thread: the service link drops; queued commands complete with 17, then event 3. True when
// the link had brought the ACL up itself.
bool channelDown(BtStatus status, uint8_t errCode) {
    // Takes one command per turn, unlinking it under the lock and delivering it without. open is
    // cleared only after the loop, so a command queued from a callback meanwhile is completed by a
    // later turn.
    for (;;) {
        HfChannel* channel;
        HfCommand* head;
        {
            Lock lock(core::mutex());
            channel = hf().channel;
            if (channel == nullptr || channel->queue == nullptr) {
                break;
            }
            head = channel->queue;
            channel->queue = head->next;
            head->next = nullptr;
            head->cmeError = 0;
        }
        HfCallbackParms parms{};
        parms.event = HF_EVENT_COMMAND_COMPLETE;
        parms.status = BT_STATUS_NO_CONNECTION;
        parms.p.command = head;
        deliver(channel, parms);
    }
    bool audio;
    {
        Lock lock(core::mutex());
        // Read before the next line clears it, since the audio event below depends on the old
        // value.
        audio = hf().audio;
        hf().audio = hf().open = hf().connecting = hf().running = false;
    }
    // Audio is reported as gone before the service link that carried it.
    if (audio) {
        emit(HF_EVENT_AUDIO_DISCONNECTED, [](HfCallbackParms& p) { p.p.reason = kRemoteTerminated; });
    }
    emit(HF_EVENT_SERVICE_DISCONNECTED, {}, status, errCode);
    Lock lock(core::mutex());
    if (hf().channel != nullptr) {
        // Cleared after the event, so the callback still finds the device in the channel while it
        // handles the disconnect.
        hf().channel->remDev = nullptr;
    }
    // Read and cleared in one step, so the next link starts without a claim on the ACL.
    const bool opened = hf().aclOpened;
    hf().aclOpened = false;
    return opened;
}

}  // namespace

// If the ACL was up before the service link, channelDown returns false and the ACL stays. If the
// link had opened it, the ACL goes down too, unless it is already down or core::linkHeld reports
// another holder.
void serviceLinkDown(BtStatus status, uint8_t errCode) {
    if (!channelDown(status, errCode)) {
        return;
    }
    // An ACL that only the service link held goes down with it, as the stack drops an idle link.
    BD_ADDR peer;
    {
        Lock lock(core::mutex());
        peer = hf().peer;
        if (!aclUp(peer) || core::linkHeld(peer)) {
            return;
        }
    }
    core::linkDown(peer, kLocalTerminated);
}

void linkLost(const BD_ADDR& address, uint8_t reason) {
    // Decided under the lock, acted on without it, because channelDown runs callbacks. A link
    // still being set up counts as well, so a pending connect also gets its disconnect event.
    bool linked;
    {
        Lock lock(core::mutex());
        linked = (hf().open || hf().connecting) && same(hf().peer, address);
    }
    if (linked) {
        (void)channelDown(BT_STATUS_SUCCESS, reason);
    }
    bool up;
    {
        Lock lock(core::mutex());
        // Looked up only now, because the callbacks run by channelDown may have changed the ACL in
        // the meantime.
        up = aclUp(address);
    }
    if (up) {
        core::linkDown(address, reason);
    }
}

void completeHead(BtStatus status, uint8_t cmeError) {
    HfChannel* channel;
    HfCommand* head;
    {
        Lock lock(core::mutex());
        channel = hf().channel;
        // Cleared even when the queue turns out empty; otherwise the next command queued would
        // never be sent.
        hf().running = false;
        if (channel == nullptr || channel->queue == nullptr) {
            return;
        }
        // Unlinked before the callback runs, so the callback may queue the same record again.
        head = channel->queue;
        channel->queue = head->next;
        head->next = nullptr;
        // An error code only means something with a failure: a status of success with cmeError 3
        // is stored as 0.
        head->cmeError = status == BT_STATUS_SUCCESS ? 0 : cmeError;
        // The remaining queue is started here because queue schedules a run only for a command
        // that finds it empty.
        if (channel->queue != nullptr) {
            runNext();
        }
    }
    HfCallbackParms parms{};
    parms.event = HF_EVENT_COMMAND_COMPLETE;
    parms.status = status;
    parms.p.command = head;
    deliver(channel, parms);
}

// Replaces the whole state at once, forgetting the registered channel and sending it no events.
void hfReset() {
    Lock lock(core::mutex());
    hf() = Hf{};
}

}  // namespace hfcore
}  // namespace btkit

using namespace btkit;

extern "C" {

BtStatus HF_RegisterSec(HfChannel* channel, HfCallback callback, const void*) {
    // Recorded before the arguments are checked, so refused calls show up too. The other HF_ calls
    // that record do the same.
    core::record("HF_RegisterSec");
    if (channel == nullptr || callback == nullptr) {
        return BT_STATUS_FAILED;
    }
    // Only the program with the hands-free unit sees the phones: it places them and opens their socket.
    if (!startPhoneBridge()) {
        return BT_STATUS_FAILED;
    }
    Lock lock(core::mutex());
    // There is one slot: a second channel, or the same one again, gets BT_STATUS_IN_USE until
    // HF_Deregister.
    if (hf().channel != nullptr) {
        return BT_STATUS_IN_USE;
    }
    // Any result other than success is returned with channel and slot untouched.
    BtStatus status = core::resultOf("HF_RegisterSec", BT_STATUS_SUCCESS);
    if (status == BT_STATUS_SUCCESS) {
        *channel = HfChannel{};
        channel->callback = callback;
        hf().channel = channel;
    }
    return status;
}

BtStatus HF_Deregister(HfChannel* channel) {
    core::record("HF_Deregister");
    Lock lock(core::mutex());
    if (channel == nullptr || channel != hf().channel) {
        return BT_STATUS_NOT_FOUND;
    }
    // The link has to be down first; its closing events are delivered through the registered
    // channel.
    if (hf().open || hf().connecting) {
        return BT_STATUS_IN_USE;
    }
    hf().channel = nullptr;
    return BT_STATUS_SUCCESS;
}

uint32_t HF_GetLocalFeatures(void) {
    Lock lock(core::mutex());
    return hf().localFeatures;
}

BtStatus HF_SetLocalFeatures(uint32_t features) {
    core::record("HF_SetLocalFeatures", {features});
    Lock lock(core::mutex());
    // Stored as given, without a mask.
    hf().localFeatures = features;
    return BT_STATUS_SUCCESS;
}

BtStatus HF_CreateServiceLink(HfChannel* channel, const BD_ADDR* address) {
    core::record("HF_CreateServiceLink");
    Lock lock(core::mutex());
    if (channel == nullptr || channel != hf().channel || address == nullptr) {
        return BT_STATUS_FAILED;
    }
    if (hf().open || hf().connecting) {
        return BT_STATUS_IN_USE;
    }
    BtStatus status = core::resultOf("HF_CreateServiceLink", BT_STATUS_PENDING);
    // Leaves before any state is changed, so no event follows a result other than
    // BT_STATUS_PENDING.
    if (status != BT_STATUS_PENDING) {
        return status;
    }
    // Set before the work is scheduled, so a second call made right away is already refused.
    hf().connecting = true;
    hf().peer = *address;
    if (phonecore::link(*address)) {
        core::schedule(hfcore::serviceLinkUp);
    } else {
        // A missing phone is not reported by the return value. The caller gets BT_STATUS_PENDING
        // and then HF_EVENT_SERVICE_DISCONNECTED with status 15 and error 0x04, and channelDown
        // clears connecting.
        core::schedule([] { hfcore::serviceLinkDown(kConnectionFailed, kPageTimeout); });
    }
    return BT_STATUS_PENDING;
}

BtStatus HF_DisconnectServiceLink(HfChannel* channel) {
    core::record("HF_DisconnectServiceLink");
    Lock lock(core::mutex());
    // A link that is still connecting can be ended too. The state changes only when the scheduled
    // job runs, so HF_IsChannelOpen may still return true right after this call.
    if (channel == nullptr || channel != hf().channel || !(hf().open || hf().connecting)) {
        return BT_STATUS_NO_CONNECTION;
    }
    core::schedule([] { hfcore::serviceLinkDown(BT_STATUS_SUCCESS, 0x16); });
    return BT_STATUS_PENDING;
}

BtStatus HF_ConnectionRsp(HfChannel* channel, bool accept, const BD_ADDR* address) {
    core::record("HF_ConnectionRsp", {accept});
    Lock lock(core::mutex());
    // phonecore::link stands last because it has an effect: it selects the phone, and must not do
    // so for a wrong channel or a null address.
    if (channel == nullptr || channel != hf().channel || address == nullptr || !phonecore::link(*address)) {
        return BT_STATUS_FAILED;
    }
    if (accept) {
        hf().connecting = true;
        hf().peer = *address;
        // Both steps share one job, so no other stack work can come between the indication and the
        // link coming up.
        core::schedule([] {
            hfcore::emit(HF_EVENT_SERVICE_CONNECT_IND);
            hfcore::serviceLinkUp();
        });
    }
    return BT_STATUS_SUCCESS;
}

bool HF_IsChannelOpen(HfChannel* channel) {
    Lock lock(core::mutex());
    return isOpen(channel);
}

bool HF_IsHandsfreeConnected(HfChannel* channel) {
    Lock lock(core::mutex());
    return isOpen(channel);
}

BtStatus HF_CreateAudioLink(HfChannel* channel) {
    core::record("HF_CreateAudioLink");
    Lock lock(core::mutex());
    if (!isOpen(channel)) {
        return BT_STATUS_NO_CONNECTION;
    }
    // Audio already up gives BT_STATUS_SUCCESS and no event; only BT_STATUS_PENDING announces one.
    if (hf().audio) {
        return BT_STATUS_SUCCESS;
    }
    hf().audio = true;
    core::schedule([] { hfcore::emit(HF_EVENT_AUDIO_CONNECTED); });
    return BT_STATUS_PENDING;
}

BtStatus HF_CompleteCodecNegotiation(HfChannel* channel) {
    core::record("HF_CompleteCodecNegotiation");
    Lock lock(core::mutex());
    // Only checks the link; no codec state is kept here and no event follows.
    return isOpen(channel) ? BT_STATUS_SUCCESS : BT_STATUS_NO_CONNECTION;
}

uint8_t HF_GetIndicatorKinds(HfChannel* channel, uint8_t kinds[HF_MAX_INDICATORS]) {
    Lock lock(core::mutex());
    if (channel != hf().channel || kinds == nullptr) {
        return 0;
    }
    uint8_t count = 0;
    for (uint8_t kind : phonecore::indicatorKinds()) {
        // Kinds beyond HF_MAX_INDICATORS are dropped, as the caller's array holds no more than
        // that.
        if (count == HF_MAX_INDICATORS) {
            break;
        }
        kinds[count++] = kind;
    }
    return count;
}

HfCommand* HF_GetCurrentCommand(HfChannel* channel) {
    Lock lock(core::mutex());
    // Returns the head without removing it, whether or not it has been sent yet; null when the
    // queue is empty.
    return channel != nullptr && channel == hf().channel ? channel->queue : nullptr;
}

BtStatus HF_HfIndicatorValue(HfChannel* channel, uint16_t id, uint32_t value, HfCommand* command) {
    core::record("HF_HfIndicatorValue", {id, value});
    return queue(channel, command, HF_COMMAND_HF_IND_VALUE, id, value);
}

BtStatus HF_EnableExtendedErrors(HfChannel* channel, HfCommand* command) {
    core::record("HF_EnableExtendedErrors");
    return queue(channel, command, HF_COMMAND_ENABLE_EXTENDED_ERR);
}

BtStatus HF_AnswerCall(HfChannel* channel, HfCommand* command) {
    core::record("HF_AnswerCall");
    return queue(channel, command, HF_COMMAND_ANSWER_CALL);
}

// The buffer must be writable and hold len + 1 characters: with len 5 the terminator goes to
// number[5]. It must also outlive the command, since only the pointer is queued.
BtStatus HF_DialNumber(HfChannel* channel, char* number, uint16_t len, HfCommand* command) {
    core::record("HF_DialNumber", {len});
    if (number != nullptr) {
        number[len] = '\0';  // as the kit does: one place past the text
    }
    return queue(channel, command, HF_COMMAND_DIAL_NUMBER, 0, 0, number, len);
}

BtStatus HF_Redial(HfChannel* channel, HfCommand* command) {
    core::record("HF_Redial");
    return queue(channel, command, HF_COMMAND_REDIAL);
}

BtStatus HF_MemoryDial(HfChannel* channel, char* location, uint16_t len, HfCommand* command) {
    core::record("HF_MemoryDial", {len});
    if (location != nullptr) {
        // Needs the same spare place as in HF_DialNumber, and is written before queue checks the
        // link.
        location[len] = '\0';
    }
    return queue(channel, command, HF_COMMAND_DIAL_MEMORY, 0, 0, location, len);
}

BtStatus HF_Hangup(HfChannel* channel, HfCommand* command) {
    core::record("HF_Hangup");
    return queue(channel, command, HF_COMMAND_HANGUP_CALL);
}

BtStatus HF_ListCurrentCalls(HfChannel* channel, HfCommand* command) {
    core::record("HF_ListCurrentCalls");
    return queue(channel, command, HF_COMMAND_LIST_CURRENT_CALLS);
}

BtStatus HF_EnableCallerIdNotify(HfChannel* channel, bool enable, HfCommand* command) {
    core::record("HF_EnableCallerIdNotify", {enable});
    // The flag travels as arg1: 1 to enable, 0 to disable.
    return queue(channel, command, HF_COMMAND_ENABLE_CID_NOTIFY, enable);
}

BtStatus HF_EnableCallWaitNotify(HfChannel* channel, bool enable, HfCommand* command) {
    core::record("HF_EnableCallWaitNotify", {enable});
    return queue(channel, command, HF_COMMAND_ENABLE_WAIT_NOTIFY, enable);
}

BtStatus HF_CallHold(HfChannel* channel, uint8_t action, uint8_t index, HfCommand* command) {
    core::record("HF_CallHold", {action, index});
    // The action goes into arg1 and the call index into arg2, so action 2 on call 1 is queued as 2
    // and 1.
    return queue(channel, command, HF_COMMAND_CALL_HOLD, action, index);
}

BtStatus HF_GenerateDtmf(HfChannel* channel, uint8_t tone, HfCommand* command) {
    core::record("HF_GenerateDtmf", {tone});
    return queue(channel, command, HF_COMMAND_GENERATE_DTMF, tone);
}

BtStatus HF_QueryNetworkOperF(HfChannel* channel, HfCommand* command) {
    core::record("HF_QueryNetworkOperF");
    return queue(channel, command, HF_COMMAND_QUERY_NET_OPER_F);
}

BtStatus HF_QueryNetworkOper(HfChannel* channel, HfCommand* command) {
    core::record("HF_QueryNetworkOper");
    return queue(channel, command, HF_COMMAND_QUERY_NET_OPER);
}

BtStatus HF_QuerySubscriberNumber(HfChannel* channel, HfCommand* command) {
    core::record("HF_QuerySubscriberNumber");
    return queue(channel, command, HF_COMMAND_QUERY_SUBSCRIBER_NUM);
}

BtStatus HF_ReportMicVolume(HfChannel* channel, uint8_t gain, HfCommand* command) {
    core::record("HF_ReportMicVolume", {gain});
    return queue(channel, command, HF_COMMAND_REPORT_MIC_VOLUME, gain);
}

BtStatus HF_ReportSpeakerVolume(HfChannel* channel, uint8_t gain, HfCommand* command) {
    core::record("HF_ReportSpeakerVolume", {gain});
    return queue(channel, command, HF_COMMAND_REPORT_SPEAKER_VOLUME, gain);
}

BtStatus HF_EnableVoiceRecognition(HfChannel* channel, bool enable, HfCommand* command) {
    core::record("HF_EnableVoiceRecognition", {enable});
    return queue(channel, command, HF_COMMAND_VOICE_RECOGNITION, enable);
}

BtStatus HF_QueryResponseHold(HfChannel* channel, HfCommand* command) {
    core::record("HF_QueryResponseHold");
    return queue(channel, command, HF_COMMAND_QUERY_RESPONSE_HOLD);
}

BtStatus HF_ResponseHold(HfChannel* channel, uint8_t action, HfCommand* command) {
    core::record("HF_ResponseHold", {action});
    return queue(channel, command, HF_COMMAND_RESPONSE_HOLD, action);
}

BtStatus HF_DisableNREC(HfChannel* channel, HfCommand* command) {
    core::record("HF_DisableNREC");
    return queue(channel, command, HF_COMMAND_DISABLE_NREC);
}

BtStatus HF_GetLastVoiceTag(HfChannel* channel, HfCommand* command) {
    core::record("HF_GetLastVoiceTag");
    return queue(channel, command, HF_COMMAND_GET_LAST_VOICE_TAG);
}

BtStatus HF_SendAtCommand(HfChannel* channel, const char* text, HfCommand* command) {
    core::record("HF_SendAtCommand");
    // A text of exactly HF_MAX_AT_TEXT characters still passes. The text is not copied and must
    // stay valid until the command completes.
    if (text == nullptr || std::strlen(text) > HF_MAX_AT_TEXT) {
        return BT_STATUS_FAILED;
    }
    return queue(channel, command, HF_COMMAND_SEND_AT_COMMAND, 0, 0, text,
                 static_cast<uint16_t>(std::strlen(text)));
}

BtStatus HF_DisconnectAudioLink(HfChannel* channel) {
    core::record("HF_DisconnectAudioLink");
    Lock lock(core::mutex());
    if (!isOpen(channel)) {
        return BT_STATUS_NO_CONNECTION;
    }
    if (!hf().audio) {
        return BT_STATUS_SUCCESS;
    }
    // Cleared at once, so if the service link drops before the job below runs, channelDown does
    // not report the audio loss a second time.
    hf().audio = false;
    core::schedule([] { hfcore::emit(HF_EVENT_AUDIO_DISCONNECTED); });
    return BT_STATUS_PENDING;
}

bool HF_IsAudioConnected(HfChannel* channel) {
    Lock lock(core::mutex());
    return isOpen(channel) && hf().audio;
}

bool HF_GetRemoteBDAddr(HfChannel* channel, BD_ADDR* address) {
    Lock lock(core::mutex());
    // On false the caller's address is left unwritten. It is refused without an open link because
    // peer may still hold an earlier phone.
    if (!isOpen(channel) || address == nullptr) {
        return false;
    }
    *address = hf().peer;
    return true;
}

}  // extern "C"
