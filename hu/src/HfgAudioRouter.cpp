// Call audio router: instances of the two kit channels, call-state events, ring tones, silent
// mode, voice recognition and the static entry points.
#include "hu/src/HfgAudioRouter.h"

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"

// Routes hands-free call audio between two local channel slots, which hold a head unit or a
// headset, and two remote sources, the phone and the NAD. Connection events fill and empty the
// slots in m_hfgaudio; call indicators then update m_callState, move the accept permission between
// slots, and start or stop ring tones and timers. A channel must pass through onHfConnectionReq
// before getInst can find its slot. The static entry points walk the list of live routers, which
// the constructor and destructor maintain. Work deferred through post is tied to m_alive, so it is
// dropped once the router is being destroyed.
std::list<HfgAudioRouter*> HfgAudioRouter::m_instances;
std::mutex HfgAudioRouter::m_pathMutex;
std::string HfgAudioRouter::m_ringtonePath;

namespace {

// Slot index meaning "no slot". It lies far above the valid indexes 0 and 1, so a plain range
// check such as i >= 2 rejects it too.
constexpr unsigned kUnknown = 65535;
// Bit masks tested against the feature word a gateway reports. A word of 0x208, for example, has
// both bits set, while 0x200 offers codec negotiation without in-band ringing.
constexpr uint32_t kInBandRing = 0x8;
constexpr uint32_t kCodecNegotiation = 0x200;

const char* onOff(bool on) {
    return on ? "1" : "0";
}

}  // namespace

// Both slots point at the router's single m_audioStream, so muting or unmuting the PCM port
// through one slot's m_dsp affects the other as well.
HfgAudioRouter::HfgAudioInstance::HfgAudioInstance(HfgAudioRouter& router)
    : m_router(router), m_dsp(&router.m_audioStream) {}

HfgAudioRouter::HfgAudioRouter(tarn::armi::IoService& io)
    : m_io(io),
      m_audioTest(io),
      m_audioStream(0),
      m_hfgaudio{HfgAudioInstance(*this), HfgAudioInstance(*this)},
      m_guardTimer(io),
      m_connectTimer(io),
      m_phWait(io) {
    OSW_debugOut(1, "HfgAudioRouter::%s() constr", "HfgAudioRouter");
    m_instances.push_back(this);
}

HfgAudioRouter::~HfgAudioRouter() {
    // Links are closed while the router is still whole. Resetting m_alive then makes tasks still
    // queued by post skip themselves, and leaving m_instances hides the router from the static
    // entry points.
    disconnectAll();
    m_alive.reset();
    m_instances.remove(this);
    // The voice recognition callback is written under this mutex elsewhere, so it is cleared under
    // it here as well.
    std::lock_guard<std::mutex> lock(m_bvraMutex);
    m_bvraCallback = nullptr;
}

void HfgAudioRouter::initialize() {
    initialize(true);
}

void HfgAudioRouter::initialize(bool enabled) {
    OSW_debugOut(1, "HfgAudioRouter::%s() ", __func__);
    m_ringtone.initialize();
    m_audioTest.initialize();
    // While this is false, startRingtone and startUsrRingtone refuse to play; call-state tracking
    // and the accept permission carry on regardless.
    m_enabled = enabled;
    // The handler captures this, so every audio switch event it receives ends up in
    // onAudioSwitchEvents of this router.
    AudioSwitch::get().associate(
        [this](AudioSwitch::AudioEvents event, bt::BtAddress& address, util::Status status,
               AudioSwitch::AudioSource source,
               uint16_t value) { onAudioSwitchEvents(event, address, status, source, value); });
}

void HfgAudioRouter::post(std::function<void()> task) {
    // The queued handler holds a weak reference only, so it does not prolong the router's life. It
    // checks the token when it runs, not when it is queued: a task posted just before destruction
    // finds it expired and does nothing.
    std::weak_ptr<int> alive = m_alive;
    asio::post(m_io, [alive, task = std::move(task)] {
        if (!alive.expired()) {
            task();
        }
    });
}

// Static entry points -------------------------------------------------------------------------

int HfgAudioRouter::setRingtonePath4Hu(const std::string& path) {
    OSW_debugOut(1, "HfgAudioRouter::%s() Path:%s", __func__, path.c_str());
    {
        // The lock covers just the string and is released before the tone is loaded, so
        // ringtonePath4Hu does not have to wait for the loading.
        std::lock_guard<std::mutex> lock(m_pathMutex);
        m_ringtonePath = path;
    }
    for (HfgAudioRouter* router : m_instances) {
        router->m_ringtone.buffer().load2Ram(path);
        OSW_debugOut(1, "HfgAudioRouter::%s() New ring-tone path:%s", __func__, path.c_str());
    }
    return 0;
}

std::string HfgAudioRouter::ringtonePath4Hu() {
    std::lock_guard<std::mutex> lock(m_pathMutex);
    return m_ringtonePath;
}

util::Status HfgAudioRouter::playRingtoneOnHu(const std::string& path) {
    // With no router alive the result stays success; with several, the status of the last one in
    // the list is returned.
    util::Status status = util::Status::success;
    for (HfgAudioRouter* router : m_instances) {
        status = router->startUsrRingtone(path);
    }
    return status;
}

void HfgAudioRouter::setBthSilent(bool silent) {
    OSW_debugOut(1, "HfgAudioRouter::%s() silent %s", __func__, silent ? "enabled" : "disabled");
    for (HfgAudioRouter* router : m_instances) {
        // Two separate effects: setSilent deals with ringing that arrives as call audio from the
        // phone, while setSilentMode deals with the locally played ring tone.
        router->setSilent(silent);
        router->m_ringtone.setSilentMode(silent);
    }
}

util::Status HfgAudioRouter::startAudioTest() {
    // This value survives only if there is no router at all. Otherwise it is overwritten by each
    // router in turn, and the last result is returned.
    util::Status status = util::Status::notFound;
    for (HfgAudioRouter* router : m_instances) {
        status = router->startAudioTestInst();
    }
    return status;
}

util::Status HfgAudioRouter::stopAudioTest() {
    util::Status status = util::Status::failed;
    for (HfgAudioRouter* router : m_instances) {
        status = router->stopAudioTestInst();
    }
    return status;
}

bool HfgAudioRouter::isAudioTestActive() {
    for (HfgAudioRouter* router : m_instances) {
        if (router->isAudioTestActiveInst()) {
            return true;
        }
    }
    return false;
}

util::Status HfgAudioRouter::startAudioTestInst() {
    OSW_debugOut(1, "HfgAudioRouter::%s() Audio Test Request, latency set to 3000ms", __func__);
    unsigned b = 0;
    // The test runs on a connected headset, never on a head unit; without a headset it fails
    // before m_audioTest is touched.
    if (!isBthConnected(b)) {
        return util::Status::failed;
    }
    return m_audioTest.startTest(m_hfgaudio[b].m_channel, 3000);
}

// Queries ---------------------------------------------------------------------------------------

unsigned HfgAudioRouter::getInst(const HfgChannel* channel) const {
    // A free slot stores a null channel, so without this check a null argument would match the
    // first free slot and pass for a registered device.
    if (channel == nullptr) {
        return kUnknown;
    }
    for (unsigned i = 0; i < 2; ++i) {
        if (m_hfgaudio[i].m_channel == channel) {
            return i;
        }
    }
    return kUnknown;
}

// Returns the lowest free slot, or -1 when both are taken. A slot counts as free by its null
// channel alone, not by its m_connected flag.
int HfgAudioRouter::getFree() const {
    for (int i = 0; i < 2; ++i) {
        if (m_hfgaudio[i].m_channel == nullptr) {
            OSW_debugOut(1, "HfgAudioRouter::%s() audio: inst=%d", __func__, i);
            return i;
        }
    }
    return -1;
}

bool HfgAudioRouter::HfgAudioInstance::isAudioUp() const {
    HfgChannel* channel = m_channel;
    return channel != nullptr && CMGR_IsAudioUp(&channel->cmgrHandler);
}

bool HfgAudioRouter::isAudioUp(unsigned index) const {
    return index < 2 && m_hfgaudio[index].isAudioUp();
}

// Slot 0 wins if both links are up. When the result is false, index keeps the value the caller
// gave it.
bool HfgAudioRouter::isAudioEstablished(unsigned& index) const {
    for (unsigned i = 0; i < 2; ++i) {
        if (isAudioUp(i)) {
            index = i;
            return true;
        }
    }
    return false;
}

bool HfgAudioRouter::isPcmAudio(unsigned& index) const {
    unsigned i = 0;
    // An open link is not enough: when the stream's current transport is 1, the audio does not
    // count as PCM and index is left untouched.
    if (isAudioEstablished(i) && hu::AudioStream::getCurrTransport() != 1) {
        index = i;
        return true;
    }
    return false;
}

bool HfgAudioRouter::isPcmAudio() const {
    unsigned i = 0;
    return isPcmAudio(i);
}

bool HfgAudioRouter::connectedOfType(hf::HfDeviceType type, unsigned& index) const {
    for (unsigned i = 0; i < 2; ++i) {
        const HfgAudioInstance& inst = m_hfgaudio[i];
        // A slot gets its channel and type at the connection request, but m_connected only once
        // the connection is established. Requiring all three keeps a device that is still
        // connecting from being used as a target.
        if (inst.m_channel != nullptr && inst.m_deviceType == type && inst.m_connected) {
            index = i;
            return true;
        }
    }
    return false;
}

bool HfgAudioRouter::isHuConnected(unsigned& index) const {
    return connectedOfType(hf::HfDeviceType::headunit, index);
}

bool HfgAudioRouter::isBthConnected(unsigned& index) const {
    return connectedOfType(hf::HfDeviceType::headset, index);
}

bool HfgAudioRouter::isActiveAudioCall() const {
    return (m_hfgaudio[0].m_channel != nullptr || m_hfgaudio[1].m_channel != nullptr) &&
           m_callState.activeOutgoing();
}

bool HfgAudioRouter::negotiationStateHu() const {
    unsigned h = 0;
    return isHuConnected(h) && m_hfgaudio[h].m_codecSelected;
}

void HfgAudioRouter::clearDisconnectReason() {
    for (auto& inst : m_hfgaudio) {
        // Empty slots keep their last disconnect reason; it is reset when the slot is next
        // assigned in onHfConnectionReq.
        if (inst.m_channel != nullptr) {
            inst.m_disconnectReason = HfgAudioInstance::none;
        }
    }
}

const char* HfgAudioRouter::dev2string(unsigned index) const {
    return index < 2 ? m_hfgaudio[index].name() : "Unknown";
}

const char* HfgAudioRouter::dev2string(const HfgChannel* channel) const {
    return dev2string(getInst(channel));
}

const char* HfgAudioRouter::remdev2string(AudioSwitch::AudioSource source) {
    return source == AudioSwitch::phone ? "PHONE" : "NAD";
}

// Accept condition ---------------------------------------------------------------------------------

void HfgAudioRouter::setAccept(unsigned index, bool allowed) {
    if (index < 2) {
        m_hfgaudio[index].m_acceptAllowed = allowed;
        // At most one slot may hold the permission, so granting it to slot 0 revokes it from slot
        // 1 and the reverse. Denying is one-sided: the other slot does not gain the permission.
        if (allowed) {
            m_hfgaudio[1 - index].m_acceptAllowed = false;
        }
    }
    OSW_debugOut(1, "HfgAudioRouter::%s()  set accept cond for %s to %s", "setAcceptCondition",
                 dev2string(index), allowed ? "allowed" : "not allowed");
}

void HfgAudioRouter::setAcceptCondition(unsigned index, bool allowed) {
    // Ignores empty slots and the index 65535 from a failed getInst, so callers can pass that
    // result on unchecked.
    if (index < 2 && m_hfgaudio[index].m_channel != nullptr) {
        setAccept(index, allowed);
    }
}

void HfgAudioRouter::setAcceptCondition4Hu(unsigned index, bool allowed) {
    unsigned h = 0;
    // A connected head unit takes precedence over the requested slot. With the head unit in slot 0
    // and index 1 passed in, slot 0 is changed; index matters only when no head unit is connected.
    if (isHuConnected(h)) {
        setAccept(h, allowed);
    } else {
        setAcceptCondition(index, allowed);
    }
}

bool HfgAudioRouter::isAcceptAllowed(unsigned& index) const {
    bool allowed = false;
    for (unsigned i = 0; i < 2 && !allowed; ++i) {
        if (m_hfgaudio[i].m_channel != nullptr && m_hfgaudio[i].m_acceptAllowed) {
            index = i;
            allowed = true;
        }
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() accept cond.: %s", __func__, allowed ? "allowed" : "not allowed");
    return allowed;
}

// Instance bookkeeping (stack thread) -------------------------------------------------------------

void HfgAudioRouter::onHfConnectionReq(HfgChannel* channel, hf::HfDeviceType type) {
    // A repeated request for a registered channel must not reset the state its slot has already
    // gathered.
    if (getInst(channel) != kUnknown) {
        return;
    }
    const unsigned i = getFree() == 0 ? 0 : 1;
    HfgAudioInstance& inst = m_hfgaudio[i];
    inst.m_channel = channel;
    // The slot may have served another device before, so everything left from that connection is
    // reset here, including the disconnect reason.
    inst.m_connected = false;
    inst.m_deviceType = type;
    inst.m_huAudioSeen = false;
    inst.m_codecSelected = false;
    inst.m_disconnectReason = HfgAudioInstance::none;
    OSW_debugOut(1, "HfgAudioRouter::%s() %s connection req from inst nr %d", __func__,
                 type == hf::HfDeviceType::headunit ? "HU" : "BTH", static_cast<int>(i));
    // The newest device gets the accept permission, which takes it away from the device in the
    // other slot.
    setAccept(i, true);
}

void HfgAudioRouter::onHfConnectionEstablished(HfgChannel* channel, hf::HfDeviceType type) {
    const unsigned i = getInst(channel);
    if (i == kUnknown) {
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() %s connected on inst nr %d", __func__,
                 type == hf::HfDeviceType::headset ? "BTH" : "HU", static_cast<int>(i));
    m_hfgaudio[i].m_connected = true;
    // Codec selection starts afresh with each established connection, so the flag and the BCS
    // counter are both cleared.
    m_hfgaudio[i].m_codecSelected = false;
    m_bcsCount = 0;
    OSW_debugOut(1, "HfgAudioRouter::%s() BCS count %d", __func__, 0);
    // Silent mode may have been switched on before this device connected, so the fade is applied
    // again now.
    if (m_silent) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Silence Activated", __func__);
        AudioSwitch::get().fadeOut(true);
    }
    if (type != hf::HfDeviceType::headunit) {
        return;
    }
    // The head unit may join while the phone side is already busy. A pending phone codec takes
    // priority; failing that, an active call starts the timer only if the phone lacks codec
    // negotiation. The last argument tells the two cases apart.
    if (m_remoteState.with([](RemoteState& r) { return r.m_phCodecPending; })) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Device connected start timer", __func__);
        startConnectTimer(i, 200, false);
    } else if (!(m_phFeatures & kCodecNegotiation) && m_callState.active()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Start audio connection timer", __func__);
        startConnectTimer(i, 200, true);
    }
}

void HfgAudioRouter::onServiceDisconnected(HfgChannel* channel, const HfgCallbackParms*) {
    const unsigned i = getInst(channel);
    if (i == kUnknown) {
        return;
    }
    HfgAudioInstance& inst = m_hfgaudio[i];
    OSW_debugOut(1, "HfgAudioRouter::%s() %s disconnected on inst nr %d", __func__, inst.name(),
                 static_cast<int>(i));
    m_bcsCount = 0;
    OSW_debugOut(1, "HfgAudioRouter::%s() BCS count %d", __func__, 0);
    setAccept(i, false);
    // Clearing the channel is what frees the slot: from here on getInst no longer finds the device
    // and getFree can hand the slot out again.
    inst.m_channel = nullptr;
    inst.m_huAudioSeen = false;
    inst.m_connected = false;
    inst.m_codecSelected = false;
    cancelConnectTimer();
}

// Gateway links (event loop) ---------------------------------------------------------------------

void HfgAudioRouter::onDeviceHfConnected(bool isConnected, bool isNad) {
    OSW_debugOut(1, "HfgAudioRouter::%s() isConnected[%d],isNad[%d]", __func__, isConnected, isNad);
    // The flag is updated and both links are examined in the same call, so the result already
    // reflects this event. If the phone drops while the NAD stays connected, it is false and the
    // call state survives.
    const bool none = m_remoteState.with([&](RemoteState& r) {
        (isNad ? r.m_nadHfConnected : r.m_phHfConnected) = isConnected;
        return !r.m_nadHfConnected && !r.m_phHfConnected;
    });
    if (!isConnected) {
        (isNad ? m_nadFeatures : m_phFeatures) = 0;
    }
    if (none) {
        // Without either gateway no indicator could report the end of a call, so its flags are
        // cleared here.
        m_callState.clear();
    }
}

void HfgAudioRouter::onPhoneFeaturesNotyfication(uint32_t features) {
    m_phFeatures = features;
    m_phInBandRing = (features & kInBandRing) != 0;
    if (m_phInBandRing) {
        OSW_debugOut(1, "HfgAudioRouter::%s() in-band ring tone supported", __func__);
    }
}

void HfgAudioRouter::onNadFeaturesNotyfication(uint32_t features) {
    m_nadFeatures = features;
}

void HfgAudioRouter::onHuRdpConnected(bool isConnected) {
    OSW_debugOut(1, "HfgAudioRouter::%s() isConnected[%d]", __func__, isConnected);
}

void HfgAudioRouter::onBthRhpConnected(bool isConnected) {
    OSW_debugOut(1, "HfgAudioRouter::%s() isConnected[%d]", __func__, isConnected);
}

// Call-state events (event loop) -------------------------------------------------------------------

void HfgAudioRouter::onCallIndicator(HfgChannel* channel, uint8_t indicator, uint8_t value, bool isNad) {
    // Turns indicator values into call events. An answered incoming call typically runs setup 1,
    // call 1, setup 0; a rejected one runs setup 1, setup 0. Setup value 3, the far end being
    // alerted, matches no branch, so the dialing state simply stays.
    if (indicator == HFG_IND_CALL_SETUP) {
        if (value == 1) {
            onCallSetupIncoming(channel, isNad);
        } else if (value == 2) {
            onCallSetupDialing(channel, isNad);
        } else if (value == 0) {
            onCallSetupNone(channel, isNad);
        }
    } else if (indicator == HFG_IND_CALL) {
        if (value == 1) {
            onCallActive(channel, isNad);
        } else if (value == 0) {
            onCallNone(channel, isNad);
        }
    }
}

void HfgAudioRouter::onCallSetupIncoming(HfgChannel* channel, bool isNad) {
    OSW_debugOut(1, "HfgAudioRouter::%s() Incoming call from %s", __func__, isNad ? "nad" : "phone");
    const unsigned i = getInst(channel);
    // A user ring tone gives way to the real call. This happens before the slot check, so it
    // applies even if the channel is not registered.
    if (m_ringtone.isUsrRingtone() && m_ringtone.isRingtoneInSetup()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Stop User Ringtone", __func__);
        m_ringtone.stopPlaying(true);
    }
    if (i >= 2) {
        return;
    }
    m_callState.incomming(true);
    setAcceptCondition4Hu(i, true);
    if (m_hfgaudio[i].m_deviceType != hf::HfDeviceType::headunit) {
        return;
    }
    if (isNad) {
        // Three cases follow for a head unit. A NAD call gets the local ring tone, as does a phone
        // call without in-band ringing. A phone that rings in-band supplies its own sound, so no
        // local tone is started.
        OSW_debugOut(1, "HfgAudioRouter::%s() nad", __func__);
        startRingtone();
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() phone", __func__);
    if (!m_phInBandRing) {
        startRingtone();
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() Ringtone supported", __func__);
    if (m_silent) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Silence active - mute PCM", __func__);
        // The fade comes before the link is opened, so that the phone's in-band ringing is not
        // heard while silent mode is on.
        AudioSwitch::get().fadeOut(true);
        connectAudio(i, false);
    }
}

util::Status HfgAudioRouter::startRingtone() {
    unsigned h = 0;
    if (!m_enabled || !isHuConnected(h)) {
        return util::Status::failed;
    }
    if (!m_callState.isRingtoneAllowed()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Active call", __func__);
        return util::Status::failed;
    }
    HfgChannel* channel = m_hfgaudio[h].m_channel;
    if (channel == nullptr) {
        return util::Status::failed;
    }
    // With the link already up, the tone plays over it at once and no second connection is
    // attempted.
    if (CMGR_IsAudioUp(&channel->cmgrHandler)) {
        AudioSwitch::get().switchPcmAlsa();
        m_ringtone.startPlaying(&channel->cmgrHandler, false);
        return util::Status::failed;
    }
    const util::Status r = connectAudio(h, false);
    AudioSwitch::get().switchPcmAlsa();
    // Pending is accepted alongside success, because the link may finish opening after the tone
    // has been started. Any other status is returned without starting it.
    if (r != util::Status::success && r != util::Status::pending) {
        return r;
    }
    m_ringtone.startPlaying(&channel->cmgrHandler, false);
    return r;
}

void HfgAudioRouter::onCallSetupDialing(HfgChannel* channel, bool isNad) {
    const unsigned i = getInst(channel);
    if (i >= 2) {
        return;
    }
    m_callState.outgoing(true);
    OSW_debugOut(1, "HfgAudioRouter::%s() Call Dial", __func__);
    unsigned a = 0;
    // An existing permission is respected, so dialing does not pull audio away from the device
    // that holds it. Only when no slot has it is it granted, and then just to a head unit.
    if (!isAcceptAllowed(a)) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Accept Not allowed, allow for HU", __func__);
        if (m_hfgaudio[i].m_deviceType == hf::HfDeviceType::headunit) {
            setAccept(i, true);
        }
    }
    // If the NAD audio came up before the dialing indicator, its connected event has already
    // passed, so the handler is queued again now that the outgoing flag is set.
    if (isNad && m_remoteState.with([](RemoteState& r) { return r.m_nadState == RemoteState::connected; })) {
        post([this] { onRemoteConnectedNad(); });
    }
}

void HfgAudioRouter::onCallSetupNone(HfgChannel* channel, bool) {
    const unsigned i = getInst(channel);
    if (i >= 2) {
        return;
    }
    // Setup ending covers both directions, answered or not, so both flags are cleared; whether a
    // call continues is shown by the active flag alone.
    m_callState.incomming(false);
    m_callState.outgoing(false);
    HfgAudioInstance& inst = m_hfgaudio[i];
    if (inst.m_deviceType != hf::HfDeviceType::headunit) {
        return;
    }
    if (m_ringtone.isRingtoneInSetup()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() STOP Ringtone", __func__);
        m_ringtone.stopPlaying(false);
        // The link opened for ringing is closed only if nothing else needs it. After an answer,
        // call 1 normally precedes setup 0, so active() is true and the link stays up for speech.
        // After a rejection it is false, and the link closes unless remote audio is in progress.
        if (!m_remoteState.isAudioInProgress() && !m_callState.active()) {
            OSW_debugOut(1, "HfgAudioRouter::%s() No Audio, dosconnect", __func__);
            inst.disconnect(HfgAudioInstance::ringtoneEnd);
        }
    }
    // Undoes the fade and mute applied for silent ringing, which would otherwise carry over into
    // the conversation. m_silent itself is kept, so the next call is silenced again.
    AudioSwitch::get().fadeOut(false);
    if (inst.m_dsp->isPcmMuted()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() PCM muted  - UNMUTE", __func__);
        inst.m_dsp->mutePCMPort(false, false);
    }
}

void HfgAudioRouter::onCallActive(HfgChannel*, bool isNad) {
    OSW_debugOut(1, "HfgAudioRouter::%s() active call", __func__);
    m_callState.active(true);
    uint32_t ph = 0, nadState = 0;
    // Both states are copied in one call, so the decisions below work on a matching pair even if a
    // remote link changes meanwhile.
    m_remoteState.with([&](RemoteState& r) {
        ph = r.m_phState;
        nadState = r.m_nadState;
        return 0;
    });
    if (ph == RemoteState::connected && nadState == RemoteState::connected) {
        OSW_debugOut(1, "HfgAudioRouter::%s() audio from booth sources", __func__);
        // Both sources have audio open but the call was taken on the NAD, so the phone's audio is
        // dropped.
        if (isNad) {
            OSW_debugOut(1, "HfgAudioRouter::%s() accepted on nad", __func__);
            AudioSwitch::get().disconnectPhoneAudio();
        }
    }
    if (isNad) {
        // If the NAD audio is not connected yet, nothing is queued here and only the active flag
        // is recorded.
        if (nadState == RemoteState::connected) {
            OSW_debugOut(1, "HfgAudioRouter::%s() NAD audio Active", __func__);
            post([this] { onRemoteConnectedNad(); });
        }
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() active call on phone", __func__);
    unsigned h = 0;
    // The timer is started only when the NAD is idle and a head unit is there to receive the phone
    // call. onCallNone cancels it if the call ends first.
    if (nadState == RemoteState::idle && isHuConnected(h)) {
        OSW_debugOut(1, "HfgAudioRouter::%s() move to HF", __func__);
        startGuardTimer(2500, false);
    }
}

void HfgAudioRouter::onCallNone(HfgChannel* channel, bool) {
    const unsigned i = getInst(channel);
    if (i >= 2) {
        return;
    }
    m_guardTimer.cancel();
    m_callState.active(false);
    // Voice recognition also relies on the accept permission, so a call that ends during a session
    // must not withdraw it.
    if (!m_callState.VoiceTag()) {
        setAcceptCondition(i, false);
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() No calls", __func__);
}

void HfgAudioRouter::onWaitNotify(HfgChannel* channel, bool) {
    OSW_debugOut(1, "HfgAudioRouter::%s() Call Waiting", __func__);
    setAcceptCondition(getInst(channel), false);
}

void HfgAudioRouter::onRingAlert() {
    if (!(m_phFeatures & kInBandRing)) {
        OSW_debugOut(1, "HfgAudioRouter::%s() RING alert", __func__);
    }
}

// Commands of the head unit or the handset (stack thread) -------------------------------------------

void HfgAudioRouter::onCallAccept(HfgChannel* channel) {
    const unsigned i = getInst(channel);
    OSW_debugOut(1, "HfgAudioRouter::%s() accept:%s", __func__, dev2string(i));
    if (i >= 2) {
        return;
    }
    // The permission goes to the device that accepted, so answering on the headset takes it from
    // the head unit.
    setAccept(i, true);
    // A local tone means the head unit's link is already open or being opened. If the head unit
    // accepts, stopping the tone is enough; if the headset accepts, the audio still has to be
    // moved by redirect.
    if (m_ringtone.isRingtoneInSetup()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() ring-tone active", __func__);
        m_ringtone.stopPlaying(false);
        if (m_hfgaudio[i].m_deviceType == hf::HfDeviceType::headunit) {
            return;  // its open link carries the call
        }
    }
    redirect(channel);
}

void HfgAudioRouter::onDial(HfgChannel* channel) {
    const unsigned i = getInst(channel);
    if (i >= 2) {
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() dial:%s", __func__, dev2string(i));
    setAccept(i, true);
    if (m_ringtone.isRingtoneInSetup()) {
        m_ringtone.stopPlaying(false);
    }
}

void HfgAudioRouter::onMemoryDial(HfgChannel* channel) {
    OSW_debugOut(1, "HfgAudioRouter::%s() re-dial:%s", __func__, dev2string(channel));
    onDial(channel);
}

void HfgAudioRouter::onCallHangUp(HfgChannel* channel) {
    const unsigned i = getInst(channel);
    OSW_debugOut(1, "HfgAudioRouter::%s() hang up:%s", __func__, dev2string(i));
    if (i < 2) {
        // Only records why the audio is about to end; the link is not closed here. The note lasts
        // until clearDisconnectReason or a new connection request resets it.
        m_hfgaudio[i].m_disconnectReason = HfgAudioInstance::hangUp;
    }
}

// User ring tone and silent mode ----------------------------------------------------------------------

util::Status HfgAudioRouter::startUsrRingtone(const std::string& path) {
    // Loading comes first, so an unusable path gives invalidParam even when no head unit is
    // connected. Later refusals differ: failed for a missing head unit or a disabled router, busy
    // for a conflicting call.
    if (m_ringtone.buffer().load2Ram(path) != 0) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Can not load ringtone", __func__);
        return util::Status::invalidParam;
    }
    unsigned h = 0;
    if (!m_enabled || !isHuConnected(h)) {
        return util::Status::failed;
    }
    if (!m_callState.isUsrRingtoneAllowed()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Active call", __func__);
        return util::Status::busy;
    }
    HfgChannel* channel = m_hfgaudio[h].m_channel;
    if (channel == nullptr) {
        return util::Status::failed;
    }
    AudioSwitch::get().switchPcmAlsa();
    // The tone player receives the connect step as a callback instead of having the link opened
    // beforehand, as startRingtone does.
    const BtStatus s = m_ringtone.startPlaying(
        &channel->cmgrHandler, [this, h] { return connectAudio(h, false); }, true);
    return bt::toStatus(s);
}

void HfgAudioRouter::setSilent(bool silent) {
    // Stored before any early return, because later connections and incoming calls read it even
    // when nothing can be muted now.
    m_silent = silent;
    if (!(m_phFeatures & kInBandRing)) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Ringtone feature NOT supported, do nothing", __func__);
        return;
    }
    unsigned h = 0;
    if (!isHuConnected(h)) {
        return;
    }
    // Only ringing is silenced. Without this check, switching silent mode during a conversation
    // would fade out the speech.
    if (!m_callState.incomming()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() %s requested, but no incomming call", __func__,
                     silent ? "MUTE" : "UN-MUTE");
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() Incomming call", __func__);
    if (silent) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Silence Request", __func__);
        AudioSwitch::get().fadeOut(true);
        return;
    }
    OSW_debugOut(1, "HfgAudioRouter::%s() Silence Deactivation", __func__);
    if (m_hfgaudio[h].m_dsp->isPcmMuted()) {
        OSW_debugOut(1, "HfgAudioRouter::%s() Un-mute PCM", __func__);
        m_hfgaudio[h].m_dsp->mutePCMPort(false, false);
    }
    AudioSwitch::get().fadeOut(false);
}

// Voice recognition ---------------------------------------------------------------------------------

void HfgAudioRouter::onVoiceRecogitionActivation(HfgChannel* channel, bool enable,
                                                 std::function<void(bool)> completion) {
    OSW_debugOut(1, "HfgAudioRouter::%s() AT+BVRA:%s", __func__, onOff(enable));
    {
        // The destructor clears the callback under the same mutex. A new activation replaces any
        // callback still stored from an earlier one.
        std::lock_guard<std::mutex> lock(m_bvraMutex);
        m_bvraCallback = std::move(completion);
    }
    m_callState.VoiceTag(enable);
    // The permission follows the request: AT+BVRA=1 grants it to the requesting device and
    // AT+BVRA=0 withdraws it.
    setAcceptCondition(getInst(channel), enable);
}

void HfgAudioRouter::onVoiceRecogitionState(bool state) {
    OSW_debugOut(1, "HfgAudioRouter::%s() +BVRA:%s", __func__, onOff(state));
    m_callState.VoiceTag(state);
    if (state) {
        // With a head unit connected both calls land on its slot. Without one, each call affects
        // its own occupied slot; if both are occupied, the second call moves the permission from
        // slot 0 to slot 1. A false state clears only the flag and leaves permissions as they are.
        setAcceptCondition4Hu(0, true);
        setAcceptCondition4Hu(1, true);
    }
}
