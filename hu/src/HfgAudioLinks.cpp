// Call audio router: audio links of the kit channels and their codecs, the phone's and the
// modem's audio, and the guard and connection timers.
#include "bluesdk-linux/bluesdk_port.h"
#include "bt/BtTypes.h"
#include "bt/ScoConnection.h"
#include "debug/OSW_debug.h"
#include "hu/src/HfgAudioRouter.h"
#include "util/TimeScale.h"

namespace {

// Compared in onAudioConnected with the low byte of the failure reason. Either value means the
// link was turned down and the DSP is not stopped there; the first one, coming from a headset,
// moves the audio to the head unit instead.
constexpr uint8_t kLimitedResources = 0x0D;
constexpr uint8_t kConnectionTimeout = 0x0A;

// Any voice type other than WBS maps to CVSD, so a type added later would silently be treated as
// narrow band.
uint16_t codecOf(BtDspInterface::VoiceType type) {
    return type == BtDspInterface::WBS ? HFG_CODEC_MSBC : HFG_CODEC_CVSD;
}

// The channel's codec and negotiation flag, read with the stack locked.
void channelCodec(HfgChannel* channel, uint16_t& codec, bool& pending) {
    // Codec and flag are read under one lock so that they describe the same moment. Read
    // separately, a new codec could be paired with the old negotiation flag.
    OS_LockStack();
    codec = channel->codecId;
    pending = (channel->flags & HFG_FLAG_CODEC_NEGOTIATION) != 0;
    OS_UnlockStack();
}

}  // namespace

// Codec checks -----------------------------------------------------------------------------------

bool HfgUtil::isCodecNegotiationNeeded(HfgChannel* channel, uint16_t codec) {
    // A unit without the feature can never need a negotiation, whatever codec is asked for.
    // connect() tests the same bit earlier and sets up NBS for such a unit.
    if (!(HFG_UnitFeatures(channel) & HFG_HF_FEATURE_CODEC_NEGOTIATION)) {
        return false;
    }
    OSW_debugOut(1, "HfgUtil::%s() codec negotiation supported", __func__);
    uint16_t current;
    bool pending;
    channelCodec(channel, current, pending);
    // The pending flag is ignored here. A channel already on the wanted codec but still
    // negotiating counts as "not needed", and isCodecNegotiationFinished then tells that it is not
    // done yet.
    const bool needed = current != codec;
    if (needed) {
        OSW_debugOut(1, "HfgUtil::%s() and nedeed", __func__);
    }
    return needed;
}

// True when nothing stands in the way of opening audio: the unit has no negotiation at all, or the
// channel is on the wanted codec with the flag cleared. For a channel on mSBC with the flag set,
// "needed" and "finished" are both false, which connect() reports as inProgress.
bool HfgUtil::isCodecNegotiationFinished(HfgChannel* channel, uint16_t codec) {
    if (!(HFG_UnitFeatures(channel) & HFG_HF_FEATURE_CODEC_NEGOTIATION)) {
        return true;
    }
    OSW_debugOut(1, "HfgUtil::%s() codec negotiation supported", __func__);
    uint16_t current;
    bool pending;
    channelCodec(channel, current, pending);
    if (current != codec) {
        OSW_debugOut(1, "HfgUtil::%s() nedeed", __func__);
        return false;
    }
    if (!pending) {
        OSW_debugOut(1, "HfgUtil::%s() finished", __func__);
    }
    return !pending;
}

// One instance's link --------------------------------------------------------------------------------

util::Status HfgAudioRouter::HfgAudioInstance::connect(BtDspInterface::VoiceType voiceType,
                                                       bool onPhoneRequest) {
    // Remembered before any check, so a request made while the unit is disconnected still sets the
    // type that later calls such as connectAudio pass in.
    m_voiceType = voiceType;
    OSW_debugOut(1, "HfgAudioRouter::%s() Start Audio Conn Process, %s", __func__,
                 onPhoneRequest ? "on phone req" : "outgoing");
    // The member is read once, so the null test and the later uses see the same pointer.
    HfgChannel* channel = m_channel;
    if (!m_connected || channel == nullptr) {
        OSW_debugOut(1, "HfgAudioRouter::%s() HFP  Disconnected", __func__);
        return util::Status::noConnection;
    }
    // Without the feature the link is set up as NBS, whatever type the caller wanted, and no codec
    // exchange is started.
    if (!(HFG_UnitFeatures(channel) & HFG_HF_FEATURE_CODEC_NEGOTIATION)) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Codec negotiation NOT supported", __func__);
        m_onPhoneRequest = onPhoneRequest;
        return setDsp(BtDspInterface::NBS);
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() Check if codec negotiated", __func__);
    const uint16_t codec = codecOf(voiceType);
    // Three outcomes follow: a different codec starts a negotiation and the link continues from
    // onSelectedCodecInd; the right codec still in negotiation gives inProgress; the right codec
    // fully agreed goes straight to the DSP.
    if (HfgUtil::isCodecNegotiationNeeded(channel, codec)) {
        const BtStatus s = HFG_CreateAudioLinkEx(channel, 0, codec);
        OSW_debugOut(1, "HfgAudioRouter::%s() %s=HFG_CreateAudioLinkEx()", __func__, bt::btStatusToString(s));
        m_onPhoneRequest = onPhoneRequest;
        return bt::toStatus(s);
    }
    // Leaves m_onPhoneRequest alone, so the attempt already running keeps its own purpose.
    if (!HfgUtil::isCodecNegotiationFinished(channel, codec)) {
        OSW_debugOut(1, "HfgAudioRouter::%s()  Codec Connection in progress", __func__);
        return util::Status::inProgress;
    }
    // onAudioConnected takes this flag to decide whether the new link answers a waiting phone
    // request. It has to be in place before the steps that can bring the link up.
    m_onPhoneRequest = onPhoneRequest;
    const util::Status r = setDsp(voiceType);
    // Only success means the DSP is ready now, and the negotiation is completed right here. Any
    // other result is returned, and completion is then left to onDspComplete.
    if (r != util::Status::success) {
        return r;
    }
    return bt::toStatus(HFG_CompleteCodecNegotiation(channel));
}

// The callback holds a bare pointer to this instance, so the instance must stay alive until the
// DSP has reported.
util::Status HfgAudioRouter::HfgAudioInstance::setDsp(BtDspInterface::VoiceType voiceType) {
    return m_dsp->set(
        voiceType,
        [this](BtDspInterface::Events event, util::Status status) { onDspComplete(event, status); }, true);
}

// Second half of a link setup: once the DSP is configured, the kit may finish the negotiation. The
// event decides; the status argument is just logged. onSelectedCodecInd also calls this by hand
// when the DSP was ready at once.
void HfgAudioRouter::HfgAudioInstance::onDspComplete(BtDspInterface::Events event, util::Status status) {
    OSW_debugOut(1, "HfgAudioRouter::%s() Broadcom DSP Complete, status=%s", __func__,
                 util::toString(status));
    // Starts as failed so that the log shows a failure when the event is another one or the
    // channel has gone meanwhile.
    BtStatus s = BT_STATUS_FAILED;
    HfgChannel* channel = m_channel;
    if (event == BtDspInterface::setup_complete && channel != nullptr) {
        s = HFG_CompleteCodecNegotiation(channel);
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() status: %s", __func__, bt::btStatusToString(s));
}

// No link counts as success, so callers may disconnect without asking first. A pending result
// means that the end is reported later through onAudioDisconnected.
util::Status HfgAudioRouter::HfgAudioInstance::disconnect() {
    HfgChannel* channel = m_channel;
    if (!isAudioUp()) {
        return util::Status::success;
    }
    const BtStatus s = HFG_DisconnectAudioLink(channel);
    OSW_debugOut(1, "HfgAudioRouter::%s() Disconnect Audio Link, status %s", __func__,
                 bt::btStatusToString(s));
    return bt::toStatus(s);
}

util::Status HfgAudioRouter::HfgAudioInstance::disconnect(DisconnectReason reason) {
    const util::Status s = disconnect();
    // The reason is kept only when a disconnect event is still to come, because
    // onAudioDisconnected is what reads it. Stored after an immediate success, it would wrongly
    // colour the next, unrelated disconnect.
    if (s == util::Status::pending) {
        m_disconnectReason = reason;
    }
    return s;
}

// Uses the variant without a reason, so onAudioDisconnected treats these as ordinary disconnects.
void HfgAudioRouter::disconnectAll() {
    OSW_debugOut(1, "HfgAudioRouter::%s() disconnect all audio links", __func__);
    for (auto& inst : m_hfgaudio) {
        if (inst.isAudioUp()) {
            inst.disconnect();
        }
    }
}

// Opens the link with the voice type the instance already has. An index of 2 or more, as the
// lookups give for an unknown channel, fails, and a link that is up counts as success.
util::Status HfgAudioRouter::connectAudio(unsigned index, bool onPhoneRequest) {
    if (index >= 2) {
        return util::Status::failed;
    }
    HfgAudioInstance& inst = m_hfgaudio[index];
    if (inst.isAudioUp()) {
        return util::Status::success;
    }
    return inst.connect(inst.m_voiceType, onPhoneRequest);
}

util::Status HfgAudioRouter::route2Hu(bool onPhoneRequest) {
    unsigned h = 0;
    if (!isHuConnected(h)) {
        return util::Status::failed;
    }
    uint32_t ph = 0;
    // Both states are taken in one call so that they belong together. The phone counts as soon as
    // it is not idle: with the modem idle and the phone still accepting, routing goes ahead.
    const bool remote = m_remoteState.with([&](RemoteState& r) {
        ph = r.m_phState;
        return r.m_nadState == RemoteState::connected || r.m_phState != RemoteState::idle;
    });
    if (!remote) {
        return util::Status::failed;
    }
    const util::Status r = m_hfgaudio[h].connect(m_hfgaudio[h].m_voiceType, onPhoneRequest);
    if (r != util::Status::pending && ph == RemoteState::connected) {
        AudioSwitch::get().disconnectPhoneAudio();
    }
    return r;
}

// Moves audio to the unit on this channel while keeping one link at a time. If instance 1 has the
// audio and channel 0 asks, instance 1 is disconnected with reason redirection; its disconnect
// event then connects instance 1 - 1 = 0. With no link up, the connection starts directly.
util::Status HfgAudioRouter::redirect(HfgChannel* channel) {
    const unsigned i = getInst(channel);
    // Success here covers two cases, a channel that belongs to no instance and a link already in
    // place. The test also guarantees that 1 - i below is 0 or 1.
    if (i >= 2 || isAudioUp(i)) {
        return util::Status::success;
    }
    HfgAudioInstance& other = m_hfgaudio[1 - i];
    if (other.isAudioUp()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() audio in sec. inst. disc ..", __func__);
        return other.disconnect(HfgAudioInstance::redirection);
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() no audio in sec. inst. conn ..", __func__);
    return m_hfgaudio[i].connect(BtDspInterface::WBS, false);
}

// Kit channel events (stack thread) ------------------------------------------------------------------

void HfgAudioRouter::onHfUnitCodecs(HfgChannel* channel, const HfgCallbackParms* parms) {
    const unsigned i = getInst(channel);
    if (i >= 2) {
        return;  // a channel no instance holds
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() onHfUnitCodec", __func__);
    HfgAudioInstance& inst = m_hfgaudio[i];
    // Narrow band is the starting point, raised only if the unit lists mSBC, so a wide band
    // setting from an earlier list does not survive.
    inst.m_voiceType = BtDspInterface::NBS;
    // Codec id n occupies bit n - 1. With mSBC as id 2 the mask is 1 << 1 = 2: a list of 3 selects
    // WBS, a list of 1 stays at NBS. The modem's speech mode is switched to match in both
    // branches.
    if (parms->p.codecs & (1u << (HFG_CODEC_MSBC - 1))) {
        inst.m_voiceType = BtDspInterface::WBS;
        OSW_debugOut(1, "HfgAudioRouter::%s() audio::mSBC codec present", __func__);
        AudioSwitch::get().switchNadSpeechMode(BtDspInterface::WBS);
    } else {
        AudioSwitch::get().switchNadSpeechMode(BtDspInterface::NBS);
    }
}

void HfgAudioRouter::onCodedConnectInd(HfgChannel* channel, const HfgCallbackParms*) {
    const unsigned i = getInst(channel);
    OSW_debugOut(1, "HfgAudioRouter::%s() AT+BCC, %s HF Unit requests audio", __func__, dev2string(i));
    const bool gateway =
        m_remoteState.with([](RemoteState& r) { return r.m_phHfConnected || r.m_nadHfConnected; });
    // The range test comes first because it protects the array access. Just a head unit with at
    // least one gateway linked is marked as accepting audio; a headset's request goes on to
    // redirect without that mark.
    if (i < 2 && gateway && m_hfgaudio[i].m_deviceType == hf::HfDeviceType::headunit) {
        setAccept(i, true);
    }
    redirect(channel);
}

void HfgAudioRouter::onSelectedCodecInd(HfgChannel* channel, const HfgCallbackParms*) {
    const unsigned i = getInst(channel);
    if (i >= 2) {
        return;
    }
    // While the audio test is being set up, the event belongs to it, and none of the router's own
    // state may change.
    if (m_audioTest.isInSetup()) {
        m_audioTest.onSelectedCodecInd(channel);
        return;
    }
    // The unit's codec is settled now, so a codec proposal of the phone that was held back can be
    // confirmed. It does nothing when none is pending.
    confirmCodec();
    OSW_debugOut(1, "HfgAudioRouter::%s() HF Unit codec resp", __func__);
    HfgAudioInstance& inst = m_hfgaudio[i];
    // specialAcceptCondition reads this flag for the connected head unit.
    inst.m_codecSelected = true;
    uint16_t codec;
    bool pending;
    // The agreed codec is read from the channel; the event's parameters are not used.
    channelCodec(channel, codec, pending);
    const BtDspInterface::VoiceType type =
        codec == HFG_CODEC_MSBC ? BtDspInterface::WBS : BtDspInterface::NBS;
    OSW_debugOut(1,
                 type == BtDspInterface::WBS ? "HfgAudioRouter::%s() CODEC_ID_MSBC"
                                             : "HfgAudioRouter::%s() CODEC_ID_CVSD",
                 __func__);
    const util::Status r = inst.setDsp(type);
    inst.m_voiceType = type;
    AudioSwitch::get().switchNadSpeechMode(type);
    // Success means the DSP was ready at once, so the completion step is run by hand. Without it
    // the kit's negotiation would stay open; for other results the DSP callback does it.
    if (r == util::Status::success) {
        inst.onDspComplete(BtDspInterface::setup_complete, util::Status::success);
    }
}

// Carries the audio setup on after the unit's link came up or failed. On success it answers a
// waiting phone request, closes an unneeded link or asks the phone for audio. On failure it moves
// the audio, or refuses the phone. Timer work goes through post() because this runs on the stack
// thread.
void HfgAudioRouter::onAudioConnected(HfgChannel* channel, const HfgCallbackParms* parms) {
    const unsigned i = getInst(channel);
    const uint8_t hciError = static_cast<uint8_t>(parms->reason);
    OSW_debugOut(1, "HfgAudioRouter::%s() Audio Connection ind, for %s, status=%s, err code=%d", __func__,
                 dev2string(i), bt::btStatusToString(parms->status), hciError);
    if (i >= 2) {
        return;
    }
    HfgAudioInstance& inst = m_hfgaudio[i];
    // Runs before the status is looked at, so a phone waiting for its codec confirmation gets it
    // even if this link failed.
    confirmCodec();
    if (parms->status == BT_STATUS_SUCCESS) {
        if (inst.m_deviceType == hf::HfDeviceType::headunit) {
            // Remembered for is2ConfirmCodecNow, which stops delaying the phone's codec once the
            // head unit has had audio.
            inst.m_huAudioSeen = true;
        }
        const BtScoConnect* sco = channel->cmgrHandler.scoConnect;
        const uint16_t settings = sco != nullptr ? sco->scoVoiceSettings : 0;
        std::string text;
        bt::ScoConnection::vSettings2String(settings, text);
        OSW_debugOut(1, "HfgAudioRouter::%s() Voice Settings: %s", __func__, text.c_str());
        // Read and cleared in one step, so one phone request is answered by one link. The
        // acceptance is sent only now, when the local side can carry the sound.
        if (inst.m_onPhoneRequest.exchange(false)) {
            // The low two bits of the voice settings give the air coding, where 0 is CVSD. 0x0060
            // & 3 = 0 accepts as NBS; 0x0063 & 3 = 3, transparent data, accepts as WBS. A missing
            // connection record leaves 0 and thus NBS.
            AudioSwitch::get().acceptPhoneAudioReq((settings & 3) == 0 ? BtDspInterface::NBS
                                                                       : BtDspInterface::WBS);
            post([this] { startGuardTimer(3000, false); });
            return;
        }
        OSW_debugOut(1, "HfgAudioRouter::%s() Check conditions to establish audio with phone/nad devices",
                     __func__);
        if (!m_callState.active()) {
            // A link without a call is closed soon unless call audio or a ring tone in setup still
            // needs it. The timer is final, so its first expiry closes the link when no phone or
            // modem audio has appeared by then.
            if (!m_callState.activeAudio() && !m_ringtone.isRingtoneInSetup()) {
                OSW_debugOut(1, "HfgAudioRouter::%s() no calls - close audio", __func__);
                post([this] { startGuardTimer(500, true); });
            }
            return;
        }
        OSW_debugOut(1, "HfgAudioRouter::%s() active call", __func__);
        if (m_remoteState.isAudioInProgress()) {
            OSW_debugOut(1, "HfgAudioRouter::%s() no remote audio/in setup", __func__);
            return;
        }
        // The phone is still working through its codec confirmation, so it is not asked for audio
        // now. The guard timer is not final and asks on expiry if audio is still missing.
        if (m_remoteState.with([](RemoteState& r) { return r.m_codecConfirming; })) {
            OSW_debugOut(1, "HfgAudioRouter::%s()  Codec confirmation in progress, wait ", __func__);
            post([this] { startGuardTimer(1000, false); });
            return;
        }
        OSW_debugOut(1, "HfgAudioRouter::%s()  Establish audio with phone device ", __func__);
        AudioSwitch::get().connectPhoneAudio(inst.m_voiceType);
        post([this] { startGuardTimer(5000, false); });
        return;
    }
    // A link opened for the phone's request that failed leaves the request to be answered.
    const bool forPhone = inst.m_onPhoneRequest.exchange(false);
    // Shared by the failure branches below. It does nothing for links that were not opened for the
    // phone, and it posts because the refusal starts the guard timer.
    auto refuseForPhone = [this, forPhone] {
        if (forPhone) {
            OSW_debugOut(1, "HfgAudioRouter::%s() link for the phone's audio failed, refuse",
                         "onAudioConnected");
            post([this] { refusePhoneAudioReq(); });
        }
    };
    if (hciError == kLimitedResources && inst.m_deviceType == hf::HfDeviceType::headset) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Headset does not accept audio - redirect", __func__);
        setAcceptCondition4Hu(i, true);
        std::function<void(bool)> bvra;
        {
            // The callback is copied under the mutex and called after its release, so it may take
            // its time or set a new callback without blocking on the lock.
            std::lock_guard<std::mutex> lock(m_bvraMutex);
            bvra = m_bvraCallback;
        }
        if (m_callState.VoiceTag() && bvra) {
            bvra(true);
        }
        // The phone's purpose is handed on to the head unit's link, whose own onAudioConnected
        // then answers the request. Only if that link neither started nor is under way does the
        // refusal go out here.
        const util::Status r = route2Hu(forPhone);
        if (r != util::Status::success && r != util::Status::pending && r != util::Status::inProgress) {
            refuseForPhone();
        }
    } else if (hciError == kLimitedResources || hciError == kConnectionTimeout) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Remote BT reject audio", __func__);
        // With the unit's side turned down, phone audio that is already up would have nowhere to
        // go.
        if (m_remoteState.with([](RemoteState& r) { return r.m_phState == RemoteState::connected; })) {
            AudioSwitch::get().disconnectPhoneAudio();
        }
        refuseForPhone();
    } else {
        inst.m_dsp->stop();
        refuseForPhone();
    }
}

// Decides what follows the end of a unit's link: continue on the other unit, end the phone's
// audio, or leave things alone. The stored disconnect reason tells a wanted end from one made by
// the unit, so it is read in the branches and cleared at the very end.
void HfgAudioRouter::onAudioDisconnected(HfgChannel* channel, uint16_t hfgReason, BtRemoteDevice*) {
    const unsigned i = getInst(channel);
    if (i >= 2) {
        return;
    }
    HfgAudioInstance& d = m_hfgaudio[i];
    OSW_debugOut(1, "HfgAudioRouter::%s() %s Audio Disconnected, HFG reason %d, reason %d ", __func__,
                 d.name(), hfgReason, static_cast<int>(d.m_disconnectReason.load()));
    // Stopped before the branches, since they may connect the other instance.
    d.m_dsp->stop();
    const bool phoneAudio =
        m_remoteState.with([](RemoteState& r) { return r.m_phState == RemoteState::connected; });
    unsigned h = 0;
    // Second half of redirect(): the old link is gone, so the other instance can be connected.
    if (d.m_disconnectReason == HfgAudioInstance::redirection) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Redirection", __func__);
        m_hfgaudio[1 - i].connect(BtDspInterface::WBS, false);
    } else if (d.m_deviceType == hf::HfDeviceType::headunit) {
        OSW_debugOut(1, "HfgAudioRouter::%s() HU Disconnects Audio", __func__);
        if (isHuConnected(h)) {
            // The router closed this link itself after the ring tone, so the phone's audio and the
            // ring tone player are left untouched.
            if (m_hfgaudio[h].m_disconnectReason == HfgAudioInstance::ringtoneEnd) {
                OSW_debugOut(1, "HfgAudioRouter::%s() End of Ringtone, audio closed", __func__);
            } else {
                if (phoneAudio) {
                    AudioSwitch::get().disconnectPhoneAudio();
                }
                m_ringtone.stopPlaying(false);
            }
        } else if (phoneAudio) {
            AudioSwitch::get().disconnectPhoneAudio();
        }
    } else {
        OSW_debugOut(1, "HfgAudioRouter::%s() Headset Disconnects Audio", __func__);
        if (isHuConnected(h)) {
            OSW_debugOut(1, "HfgAudioRouter::%s() HU connected", __func__);
            // After a hang-up the remote call is about to end, so the audio is not moved to the
            // head unit even if remote audio is still up.
            if (d.m_disconnectReason == HfgAudioInstance::hangUp) {
                OSW_debugOut(1, "HfgAudioRouter::%s() HangUp, wait for finish the remote call", __func__);
            } else {
                OSW_debugOut(1, "HfgAudioRouter::%s() no HangUp cond", __func__);
                // The headset dropped out while remote audio is running, so the head unit takes it
                // over.
                if (m_remoteState.isAudio()) {
                    OSW_debugOut(1, "HfgAudioRouter::%s() Reconnect to HU", __func__);
                    m_hfgaudio[h].connect(BtDspInterface::WBS, false);
                }
            }
        } else if (phoneAudio) {
            AudioSwitch::get().disconnectPhoneAudio();
        }
    }
    // Must stay last. A leftover redirection reason would make the next plain disconnect open a
    // link on the other unit.
    clearDisconnectReason();
}

// Phone and modem audio (event loop) ------------------------------------------------------------------

void HfgAudioRouter::onAudioSwitchEvents(AudioSwitch::AudioEvents event, bt::BtAddress&, util::Status status,
                                         AudioSwitch::AudioSource source, uint16_t value) {
    // The meaning of value depends on the event: the codec id for selectedCodec, a yes or no on
    // eSCO for features.
    switch (event) {
        case AudioSwitch::selectedCodec:
            OSW_debugOut(1, "HfgAudioRouter::%s() Phone Selected Codec.", __func__);
            onSelectedCodecRequest(value);
            break;
        case AudioSwitch::acceptRequest:
            OSW_debugOut(1, "HfgAudioRouter::%s() Phone Accept Audio Req.", __func__);
            onRemoteAcceptRequest(status);
            break;
        case AudioSwitch::connected:
            OSW_debugOut(1, "HfgAudioRouter::%s() Audio %s Connection [ %s ]", __func__,
                         remdev2string(source), util::toString(status));
            onRemoteConnected(status, source);
            break;
        case AudioSwitch::disconnected:
            OSW_debugOut(1, "HfgAudioRouter::%s() %s audio closed", __func__, remdev2string(source));
            onRemoteDisconnected(status, source);
            break;
        case AudioSwitch::features:
            if (source == AudioSwitch::phone) {
                m_remoteState.with([value](RemoteState& r) { return r.m_phEscoCapable = value != 0; });
            }
            break;
        default:
            break;
    }
}

void HfgAudioRouter::onSelectedCodecRequest(uint16_t codec) {
    OSW_debugOut(1, "HfgAudioRouter::%s() Selected codec comp. req.", __func__);
    // Counts the codec rounds of one audio request. mSBC always adds one, CVSD only after at least
    // two. mSBC, mSBC, CVSD gives 3, while mSBC, CVSD stays at 1. onRemoteAcceptRequest tests for
    // more than 2 and resets the count.
    if (codec == HFG_CODEC_MSBC || (codec == HFG_CODEC_CVSD && m_bcsCount > 1)) {
        ++m_bcsCount;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() BCS count %d", __func__, static_cast<int>(m_bcsCount));
    // Noted before any early return, so a proposal that is not confirmed here is still picked up
    // by a later confirmCodec, for example when the unit's link comes up.
    m_remoteState.with([](RemoteState& r) { return r.m_phCodecPending = true; });
    unsigned a = 0;
    if (isAudioEstablished(a)) {
        OSW_debugOut(1, "HfgAudioRouter::%s() audio established", __func__);
        confirmCodec();
        return;
    }
    unsigned i = 0;
    if (!isAcceptAllowed(i) || !m_hfgaudio[i].m_connected) {
        return;
    }
    HfgChannel* channel = m_hfgaudio[i].m_channel;
    const uint16_t c = codecOf(m_hfgaudio[i].m_voiceType);
    // Waiting makes sense only if the unit itself still has a codec to negotiate and has not shown
    // before that its audio works. Otherwise the phone is confirmed at once.
    if (channel == nullptr || !HfgUtil::isCodecNegotiationNeeded(channel, c) || is2ConfirmCodecNow()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() confirm now", __func__);
        confirmCodec();
        return;
    }
    if (m_callState.VoiceTag()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Wait for BVRA confirmation", __func__);
        // When the timer expires with the proposal still pending, the unit's link is started, and
        // the phone is confirmed from that link's events. With a voice tag the wait is 20 ms,
        // otherwise 600 ms.
        startConnectTimer(i, 20, false);
    } else {
        OSW_debugOut(1, "HfgAudioRouter::%s() Device connected start timer", __func__);
        startConnectTimer(i, 600, false);
    }
}

// Voice recognition vetoes an early confirmation. Otherwise one instance with a channel whose head
// unit link has worked before is enough.
bool HfgAudioRouter::is2ConfirmCodecNow() const {
    if (m_callState.VoiceTag()) {
        return false;
    }
    for (const auto& inst : m_hfgaudio) {
        if (inst.m_channel != nullptr && inst.m_huAudioSeen) {
            OSW_debugOut(1, "HfgAudioRouter::%s() 2 confirm", __func__);
            return true;
        }
    }
    return false;
}

void HfgAudioRouter::confirmCodec() {
    // Test and clear happen in one step, so of several callers just one confirms a given proposal.
    // That caller also sets m_codecConfirming, which holds off connectPhoneAudio in
    // onAudioConnected until the phone's accept request arrives.
    const bool pending = m_remoteState.with([](RemoteState& r) {
        const bool was = r.m_phCodecPending;
        r.m_phCodecPending = false;
        if (was) {
            r.m_codecConfirming = true;
        }
        return was;
    });
    if (!pending) {
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() Confirm Codec", __func__);
    AudioSwitch::get().confirmCodec(BtDspInterface::WBS);
    // Final guard: if no remote audio is up 4000 ms after the confirmation, the unit's links are
    // closed without a retry.
    post([this] { startGuardTimer(4000, true); });
}

// A request is accepted only during a call that has audio and is rejected otherwise, so callers
// need not test this. The accepting state also starts the bounded wait in setPhState.
void HfgAudioRouter::acceptPhoneAudioReq(BtDspInterface::VoiceType voiceType) {
    if (!m_callState.activeWithAudio()) {
        rejectPhoneAudioReq(0);
        return;
    }
    AudioSwitch::get().acceptPhoneAudioReq(voiceType);
    setPhState(RemoteState::accepting);
}

void HfgAudioRouter::rejectPhoneAudioReq(uint8_t reason) {
    AudioSwitch::get().rejectPhoneAudioReq(reason);
    setPhState(RemoteState::idle);
}

// Rejects and then arms the repeating guard, which asks the phone for audio again while a call
// with audio is active. It touches the timer directly and so belongs on the event loop;
// onAudioConnected posts it.
void HfgAudioRouter::refusePhoneAudioReq() {
    rejectPhoneAudioReq(0);
    startGuardTimer(2000, false);
}

// The one place in these methods where the phone state and the bounded wait change together. Any
// state but accepting ends the wait, so a link that came up in time is not given up later.
void HfgAudioRouter::setPhState(uint32_t state) {
    m_remoteState.with([state](RemoteState& r) { return r.m_phState = state; });
    if (state != RemoteState::accepting) {
        m_phWait.leave();
        return;
    }
    // Neither "connected" nor "disconnected" may come (the phone gives up, its link fails unreported):
    // the wait ends, or it would hold off the phone's audio and the ring tone's end.
    m_phWait.enter(tarn_time_scaled_ms(kPhoneAudioBoundMs), [this] {
        // Checked and changed in one step: had the phone become connected just before, a blind
        // write would overwrite that state with idle.
        if (m_remoteState.with([](RemoteState& r) {
                const bool waiting = r.m_phState == RemoteState::accepting;
                if (waiting) {
                    r.m_phState = RemoteState::idle;
                }
                return waiting;
            })) {
            OSW_ERROR("phone audio not up %u ms after its accept, given up",
                      static_cast<unsigned>(kPhoneAudioBoundMs));
        }
    });
}

void HfgAudioRouter::specialAcceptCondition() {
    if (m_callState.activeWithAudio()) {
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() No any calls", __func__);
    unsigned h = 0;
    if (isHuConnected(h) && m_hfgaudio[h].m_codecSelected) {
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() Special Accept", __func__);
    acceptPhoneAudioReq(BtDspInterface::WBS);
}

// True if a head unit is connected and the phone is known to lack codec negotiation, bit 0x200.
// Features of 0 mean nothing is known yet and give false. 0x1EF lacks the bit and allows plain
// SCO, 0x3EF has it and does not.
bool HfgAudioRouter::isSCOacceptAllowed() const {
    unsigned h = 0;
    const uint32_t features = m_phFeatures;
    if (isHuConnected(h) && features != 0 && !(features & 0x200)) {
        OSW_debugOut(1, "HfgAudioRouter::%s() phone's codec negotiation not supported", __func__);
        return true;
    }
    return false;
}

void HfgAudioRouter::onRemoteAcceptRequest(util::Status status) {
    // Taken and reset in one step, before the status is checked, so a failed request does not
    // leave its rounds to the next one.
    const uint32_t b = m_bcsCount.exchange(0);
    OSW_debugOut(1, "HfgAudioRouter::%s() BCS count %d", __func__, 0);
    bool escoCapable = true;
    uint32_t nadState = 0;
    m_remoteState.with([&](RemoteState& r) {
        // The phone has moved past its codec confirmation, whatever the status, so
        // onAudioConnected no longer has to hold back.
        r.m_codecConfirming = false;
        escoCapable = r.m_phEscoCapable;
        nadState = r.m_nadState;
        return 0;
    });
    if (status != util::Status::success) {
        return;
    }
    const bool sco = AudioSwitch::get().lastRequestLinkType() == 0;
    auto refuseAndGuard = [this] { refusePhoneAudioReq(); };
    unsigned i = 0;
    unsigned a = 0;
    const bool allowed = isAcceptAllowed(i);
    if (allowed && isAudioEstablished(a)) {
        if (sco) {
            OSW_debugOut(1, "HfgAudioRouter::%s() SCO Audio Req.", __func__);
            if (nadState == RemoteState::idle) {
                // With the unit's link already up, an SCO request is accepted if the phone is eSCO
                // capable, or if there were more than 2 codec rounds and SCO is allowed. Three
                // rounds without that permission and without eSCO are refused.
                if ((b <= 2 || !isSCOacceptAllowed()) && !escoCapable) {
                    refuseAndGuard();
                } else {
                    OSW_debugOut(1, "HfgAudioRouter::%s() Allow to accept SCO", __func__);
                    acceptPhoneAudioReq(m_hfgaudio[a].m_voiceType);
                }
            }
        } else if (nadState == RemoteState::idle) {
            OSW_debugOut(1, "HfgAudioRouter::%s() %s audio established, accept phone req.", __func__,
                         m_hfgaudio[a].name());
            acceptPhoneAudioReq(m_hfgaudio[a].m_voiceType);
        } else {
            OSW_ERROR("NAD audio, reject phone req.");
            // The modem is using the audio, so the phone is rejected without the guard timer that
            // would ask it again.
            rejectPhoneAudioReq(0);
        }
        return;
    }
    if (allowed) {
        if (sco) {
            OSW_debugOut(1, "HfgAudioRouter::%s() SCO Audio Req. audio not est.", __func__);
            // Looser than the test for a link already up: any one of the three conditions is
            // enough, so 3 codec rounds alone let the request through.
            if (b <= 2 && !isSCOacceptAllowed() && !escoCapable) {
                refuseAndGuard();
                return;
            }
            OSW_debugOut(1, "HfgAudioRouter::%s() Allow to accept SCO", __func__);
            if (!m_callState.activeAudio()) {
                OSW_debugOut(1, "HfgAudioRouter::%s() Accept phone only", __func__);
                acceptPhoneAudioReq(m_hfgaudio[i].m_voiceType);
            } else {
                // The phone is not answered yet. The unit's link is opened for its request, and
                // onAudioConnected accepts or refuses once the outcome is known.
                m_hfgaudio[i].connect(m_hfgaudio[i].m_voiceType, true);
            }
            return;
        }
        // An old guard still running could expire during this setup and close the link being
        // opened.
        m_guardTimer.cancel();
        OSW_debugOut(1, "HfgAudioRouter::%s() accepting", __func__);
        // Set before connecting, so that a redirect to the head unit during the setup sees the
        // phone as not idle; route2Hu would refuse otherwise.
        setPhState(RemoteState::accepting);
        specialAcceptCondition();
        const util::Status r = m_hfgaudio[i].connect(m_hfgaudio[i].m_voiceType, true);
        // In progress and pending both leave the request open for the link's own events. Only a
        // start that failed outright rejects the phone here.
        if (r == util::Status::inProgress) {
            OSW_debugOut(1, "HfgAudioRouter::%s() In progress, wait..", __func__);
        } else if (r != util::Status::success && r != util::Status::pending) {
            OSW_debugOut(1, "HfgAudioRouter::%s() Audio in setup, deffer", __func__);
            rejectPhoneAudioReq(0);
        }
        return;
    }
    const bool scoAllowed = isSCOacceptAllowed();
    if (scoAllowed || !escoCapable) {
        if (!m_callState.activeAudio()) {
            OSW_debugOut(1, "HfgAudioRouter::%s() accept phone only", __func__);
            acceptPhoneAudioReq(BtDspInterface::WBS);
        } else {
            rejectPhoneAudioReq(0);
        }
    } else {
        rejectPhoneAudioReq(0);
    }
}

// Only audio that came up is recorded as up.
void HfgAudioRouter::onRemoteConnected(util::Status status, AudioSwitch::AudioSource source) {
    // A failure leaves the phone state as it is. If that was accepting, the bounded wait started
    // by setPhState brings it back to idle.
    if (status != util::Status::success) {
        OSW_debugOut(1, "HfgAudioRouter::%s() %s audio failed [%s]", __func__, remdev2string(source),
                     util::toString(status));
        return;
    }
    if (source == AudioSwitch::nad) {
        m_remoteState.with([](RemoteState& r) { return r.m_nadState = RemoteState::connected; });
        // Modem audio opens the unit's link from here for outgoing calls only; in other cases just
        // the state is recorded.
        if (m_callState.activeOutgoing()) {
            onRemoteConnectedNad();
        }
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() set connected state", __func__);
    // The audio the guard was waiting for has arrived, so its retries and the closing of links
    // must not happen any more.
    m_guardTimer.cancel();
    setPhState(RemoteState::connected);
    unsigned i = 0;
    if (isAcceptAllowed(i)) {
        OSW_debugOut(1, "HfgAudioRouter::%s() status %s", __func__, util::toString(connectAudio(i, false)));
    }
}

// Finds a unit for the modem's audio: first the one marked as accepting, then a connected head
// unit, then a connected headset. The result tells how opening that link went and says nothing
// about the PCM switch below.
util::Status HfgAudioRouter::onRemoteConnectedNad() {
    unsigned i = 0;
    util::Status r = util::Status::failed;
    if (isAcceptAllowed(i)) {
        r = connectAudio(i, false);
        OSW_debugOut(1, "HfgAudioRouter::%s() status %s", __func__, util::toString(r));
    } else {
        bool found = false;
        if (isHuConnected(i)) {
            OSW_debugOut(1, "HfgAudioRouter::%s() HU connected[%d]", __func__, static_cast<int>(i));
            found = true;
        } else if (isBthConnected(i)) {
            OSW_debugOut(1, "HfgAudioRouter::%s() BTH connected[%d]", __func__, static_cast<int>(i));
            found = true;
        }
        if (found) {
            r = connectAudio(i, false);
        }
        if (!found || (r != util::Status::success && r != util::Status::pending)) {
            OSW_ERROR("Audio Open Error, start recovery timer.");
        }
    }
    // The PCM path goes to the modem only while the phone has no audio up, so an active phone link
    // keeps it.
    if (m_remoteState.with([](RemoteState& s) { return s.m_phState != RemoteState::connected; })) {
        OSW_debugOut(1, "HfgAudioRouter::%s() No phone audio, switch 2 nad", __func__);
        AudioSwitch::get().switchPcmNad();
    } else {
        OSW_debugOut(1, "HfgAudioRouter::%s() Phone audio, disconnect", __func__);
    }
    return r;
}

void HfgAudioRouter::onRemoteDisconnected(util::Status, AudioSwitch::AudioSource source) {
    if (source == AudioSwitch::nad) {
        m_remoteState.with([](RemoteState& r) { return r.m_nadState = RemoteState::idle; });
    } else {
        OSW_debugOut(1, "HfgAudioRouter::%s() switch 2 nad", __func__);
        AudioSwitch::get().switchPcmNad();
        setPhState(RemoteState::idle);
    }
    // Tested after the state above has been updated. The unit's links are closed only when neither
    // source has audio left; if one side ends while the other is still up, they stay.
    if (!m_remoteState.isAudio() && isPcmAudio()) {
        disconnectAll();
    }
}

// Timers (event loop) -----------------------------------------------------------------------------

void HfgAudioRouter::startGuardTimer(long long ms, bool final) {
    // Setting a new expiry cancels the wait in progress, whose handler then gets operation_aborted
    // and returns. One guard is thus active at a time, and the latest call decides its length and
    // kind.
    OSW_debugOut(1, "HfgAudioRouter::%s() start phone guard timer", __func__);
    m_guardCount = 0;
    m_guardTimer.expires_after(util::scaled(std::chrono::milliseconds(ms)));
    // The handler may run after the router is gone. It tests this weak pointer before touching any
    // member, so the check has to stay ahead of the call.
    std::weak_ptr<int> alive = m_alive;
    m_guardTimer.async_wait([this, alive, ms, final](const std::error_code& error) {
        if (!alive.expired()) {
            onRemoteTimeout(ms, final, error);
        }
    });
}

// Closes the unit's links if remote audio never came. A guard that is not final first retries: the
// count runs 0, 1, 2 over three expiries, each asking again, and the fourth finds 3 > 2 and
// closes. From 3000 ms that is about 12000 ms in all, before scaling.
void HfgAudioRouter::onRemoteTimeout(long long ms, bool final, const std::error_code& error) {
    if (error == asio::error::operation_aborted) {
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() timer expired, Check conditions", __func__);
    const bool remote = m_remoteState.isAudio();
    if (!remote) {
        final = final || m_guardCount > 2;
        ++m_guardCount;
        if (!final) {
            OSW_debugOut(1, "%s() phone/nad audio still not opened, count =%d", __func__, m_guardCount);
            // Armed here directly rather than through startGuardTimer, which would reset the count
            // to 0 and keep the retries going without end.
            m_guardTimer.expires_after(util::scaled(std::chrono::milliseconds(ms)));
            std::weak_ptr<int> alive = m_alive;
            m_guardTimer.async_wait([this, alive, ms](const std::error_code& e) {
                if (!alive.expired()) {
                    onRemoteTimeout(ms, false, e);
                }
            });
            // The phone is asked again only during a call with audio; otherwise the retries merely
            // wait.
            if (m_callState.activeWithAudio()) {
                AudioSwitch::get().connectPhoneAudio(BtDspInterface::WBS);
            }
            return;
        }
    }
    // Reached when remote audio is up or the retries are used up. The state is read afresh, so
    // audio that has just arrived keeps the links.
    if (!m_remoteState.isAudio() && isPcmAudio()) {
        disconnectAll();
    }
}

// The timer is handled inside post(), so this may be called from outside the event loop. There is
// one timer for both instances: a new start replaces the earlier one, along with its index.
void HfgAudioRouter::startConnectTimer(unsigned index, long long ms, bool activeCall) {
    post([this, index, ms, activeCall] {
        m_connectTimer.expires_after(util::scaled(std::chrono::milliseconds(ms)));
        std::weak_ptr<int> alive = m_alive;
        m_connectTimer.async_wait([this, alive, index, activeCall](const std::error_code& error) {
            // The weak pointer is tested first because everything after it uses members. An
            // aborted wait means that the timer was restarted or cancelled.
            if (alive.expired() || error == asio::error::operation_aborted) {
                return;
            }
            if (activeCall) {
                OSW_debugOut(1, "%s() timer expired-establish audio", "onConnectTimer");
                const bool gateway = m_remoteState.with(
                    [](RemoteState& r) { return r.m_phHfConnected || r.m_nadHfConnected; });
                // Checked at expiry, not at the start: the call may have ended or the gateways may
                // have gone during the wait.
                if (m_callState.active() && gateway) {
                    m_hfgaudio[index].connect(BtDspInterface::WBS, false);
                }
                return;
            }
            OSW_debugOut(1, "%s() connect timer establish HFP", "onConnectTimer");
            // If the codec was confirmed in the meantime, confirmCodec has cleared this flag and
            // the expiry does nothing. Otherwise the unit's link is started, and its events lead
            // to the confirmation.
            if (m_remoteState.with([](RemoteState& r) { return r.m_phCodecPending; })) {
                m_hfgaudio[index].connect(BtDspInterface::WBS, false);
            }
        });
    });
}

void HfgAudioRouter::cancelConnectTimer() {
    // Posted like the start, so that the timer is touched from the event loop in both cases.
    post([this] { m_connectTimer.cancel(); });
}
