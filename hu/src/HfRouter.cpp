// Hands-free router: construction, activation, the kit channels, their callback and the
// results sent on them.
#include "hu/src/HfRouter.h"

#include <stdexcept>

#include "bluesdk-linux/bluesdk_port.h"
#include "bt/HuDeviceDb.h"
#include "debug/OSW_debug.h"

// Connects the Bluetooth kit's hands-free gateway to the phone and NAD services over one channel,
// or two when the handset is enabled. activate() registers the channels and then opens the
// services; deactivate() closes the services, drops the links and deregisters. The kit reports
// through a static callback, which finds the router in m_instance and passes each event to a
// connection, indicator, AT command or audio handler. Each send takes a record from m_responses,
// which lives until the kit reports completion or the send ends at once. Connection flags are
// worked out from the per-channel slots.
HfRouter* HfRouter::m_instance = nullptr;
// Guards m_responses. It is held just for the insert or the erase and not across a kit call, so a
// completion that arrives while a send is still running can take it without a deadlock.
std::mutex HfRouter::m_responseMutex;
// Keyed by the address of the results member inside the record, because that pointer is what the
// kit hands back on completion. The unique_ptr keeps this address fixed while the map changes, so
// records must not be stored by value and moved.
std::map<AtResults*, std::unique_ptr<HfRouter::Response>> HfRouter::m_responses;

namespace {

constexpr uint8_t kDisconnectedEvent = HFG_EVENT_SERVICE_DISCONNECTED;
constexpr uint16_t kDisconnectWaitMs = 2000;
constexpr uint16_t kLinkPolicy = 14;

}  // namespace

HfRouter::HfRouter(tarn::armi::IoService& io, SystemEventNotifier& notifier, bool handsetEnabled)
    : util::EventEmitter("HfRouter"),
      ProfileRouterBase(io, notifier),
      m_phProxy(ph, HfAudioGatewayInterface::phoneServiceSocketPath, this, io),
      m_nadProxy(nad, HfAudioGatewayInterface::nadServiceSocketPath, this, io),
      m_audioRouter(io),
      m_handsetEnabled(handsetEnabled),
      m_callManager(this),
      m_atDeadline(io, "atRequest"),
      m_callListTimer(io, "callList") {
    // The kit callback can reach one router only. A second construction throws before m_instance
    // is touched, and as the destructor does not run for an object whose constructor threw, the
    // first router stays registered.
    if (m_instance != nullptr) {
        throw std::logic_error("HfRouter is already instantiated");
    }
    m_instance = this;
}

HfRouter::HfgProxyInstance::HfgProxyInstance(ProfileProxyService service, const char* socketPath,
                                             HfRouter* router, tarn::armi::IoService& io)
    : ProfileProxyInstance(service, socketPath, "HfAudioGateway", router), m_linkBound(io) {}

// Stops the event sources first: notifier, then timers, then the two service sides. m_instance is
// cleared last, so a callback that comes during the closing still finds a router. The channels are
// not deregistered here; that is the work of deactivate().
HfRouter::~HfRouter() {
    m_notifier.disconnect(this);
    m_closing = true;
    m_callListTimer.stop();
    m_atDeadline.stop();
    // Pending completions fail now, while the router is whole.
    for (HfgProxyInstance* side : {&m_phProxy, &m_nadProxy}) {
        // An exception leaving a destructor would end the program. Catching it inside the loop
        // also means that a failure on the phone side does not keep the NAD side from being
        // closed.
        try {
            side->close();
        } catch (const std::exception& e) {
            OSW_ERROR("HfRouter: %s", e.what());
        }
        if (side->m_proxy) {
            side->m_proxy->removeServiceListener(side);
            side->m_proxy.reset();
        }
    }
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

// Returns true only if every needed channel registered and every allowed service opened. The mode
// bits choose the services: 1 opens the phone side, 2 the NAD side, and 3 opens both, NAD first.
// The first failure ends the sequence, and later steps are not tried.
bool HfRouter::activate(util::ConnectionMode allowedModes, bool inBandRing) {
    m_inBandRing = inBandRing;
    const auto modes = static_cast<unsigned>(allowedModes);
    // All exits go through this helper so that the outcome is logged once. On failure it prints
    // the name of mode 0 instead of the modes asked for.
    auto result = [&](bool ok) {
        OSW_debugOut(
            1, "HfRouter::%s() [%d] allowedModes[%s]", "activate", ok ? 1 : 0,
            ok ? util::toString(allowedModes) : util::toString(static_cast<util::ConnectionMode>(0)));
        return ok;
    };
    if (modes == 0) {
        OSW_debugOut(1, "HfRouter::%s() allowed modes - none", __func__);
        return result(false);
    }
    m_allowedModes = allowedModes;
    m_closing = false;
    m_audioRouter.initialize(true);
    // Starts as success so that, with the handset disabled, the check further down depends on
    // channel 0 alone.
    BtStatus status1 = BT_STATUS_SUCCESS;
    m_hfg[0].registration.callback = staticOnHfgEvent;
    const BtStatus status0 = HFG_RegisterEx(&m_hfg[0].channel, &m_hfg[0].registration);
    OSW_debugOut(1, "HfRouter::%s() chan[0] HFG_RegisterEx[%s]", __func__, bt::btStatusToString(status0));
    if (m_handsetEnabled) {
        m_hfg[1].registration.callback = staticOnHfgEvent;
        status1 = HFG_RegisterEx(&m_hfg[1].channel, &m_hfg[1].registration);
        OSW_debugOut(1, "HfRouter::%s() chan[1] HFG_RegisterEx[%s]", __func__, bt::btStatusToString(status1));
    } else if (!inBandRing) {
        // Clears just the ring tone bit and keeps the other local features. This branch is reached
        // only with the handset disabled; with it enabled, the features stay as they are, whatever
        // inBandRing says.
        const uint32_t features = HFG_GetLocalFeatures() & ~static_cast<uint32_t>(HFG_FEATURE_RING_TONE);
        const BtStatus s = HFG_SetLocalFeatures(features);
        OSW_debugOut(1, "HfRouter::%s() [%s] HFG_SetLocalFeatures[0x%x]-ring tone disable", __func__,
                     bt::btStatusToString(s), features);
    }
    if (status0 != BT_STATUS_SUCCESS || status1 != BT_STATUS_SUCCESS) {
        return result(false);
    }
    if ((modes & 2) && !m_nadProxy.open(m_ioService)) {
        return result(false);
    }
    if ((modes & 1) && !m_phProxy.open(m_ioService)) {
        return result(false);
    }
    // Connected last, so system events reach the router only after a complete activation.
    m_notifier.connect(this, "HfRouter");
    return result(true);
}

// Takes the router down in the reverse direction: services first, then links, then registrations.
// The result reflects the deregistrations only; a link that fails to disconnect in time is logged
// but does not make it false.
bool HfRouter::deactivate() {
    m_notifier.disconnect(this);
    m_callListTimer.stop();
    m_atDeadline.stop();
    m_closing = true;
    m_phProxy.close();
    m_nadProxy.close();
    const unsigned count = m_handsetEnabled ? 2 : 1;
    BtStatus disconnect[2] = {BT_STATUS_SUCCESS, BT_STATUS_SUCCESS};
    for (unsigned i = 0; i < count; ++i) {
        m_hfg[i].disconnectGroup.cancel();
        // The expected event is armed before the disconnect is requested. Armed afterwards, an
        // event delivered during the kit call could be missed, and the wait below would run to its
        // limit.
        m_hfg[i].disconnectGroup.setEvents(true, {{kDisconnectedEvent, kDisconnectedEvent, false}});
        disconnect[i] = HFG_DisconnectServiceLink(&m_hfg[i].channel);
        OSW_debugOut(1, "HfRouter::%s() chan[%u] HFG_DisconnectServiceLink[%s]", __func__, i,
                     bt::btStatusToString(disconnect[i]));
    }
    // A separate loop, so that both disconnects are already under way before the first wait. Only
    // a pending request is waited for; any other status means no event is awaited. Each wait is
    // limited to 2000 ms, so two silent channels hold the caller for about 4 seconds.
    for (unsigned i = 0; i < count; ++i) {
        if (disconnect[i] == BT_STATUS_PENDING && !m_hfg[i].disconnectGroup.wait(kDisconnectWaitMs)) {
            if (i == 0) {
                OSW_ERROR("chan[0] HFG - disconnect failed");
            } else {
                OSW_ERROR("chan[1] HFG disconnect failed");
            }
        }
        m_hfg[i].disconnectGroup.cancel();
    }
    // Entry 1 keeps its success value when the handset is disabled, so the combined result then
    // rests on channel 0.
    BtStatus deregister[2] = {BT_STATUS_SUCCESS, BT_STATUS_SUCCESS};
    for (unsigned i = 0; i < count; ++i) {
        deregister[i] = HFG_Deregister(&m_hfg[i].channel);
        OSW_debugOut(1, "HfRouter::%s() chan[%u] HFG_Deregister[%s]", __func__, i,
                     bt::btStatusToString(deregister[i]));
    }
    return deregister[0] == BT_STATUS_SUCCESS && deregister[1] == BT_STATUS_SUCCESS;
}

// Kit callback --------------------------------------------------------------------------------

void HfRouter::staticOnHfgEvent(HfgChannel* channel, HfgCallbackParms* parms) {
    // The callback is a plain static function, so the router has to come from m_instance. It must
    // therefore be set for as long as the kit can deliver events.
    OSW_ASSERT(m_instance != nullptr);
    m_instance->onHfgEvent(channel, parms);
}

// Gives the channel number for the logs. Any pointer other than channel 0 counts as 1, even with
// the handset disabled, unlike instanceOf(), which then falls back to slot 0.
unsigned HfRouter::index(const HfgChannel* channel) const {
    return channel == &m_hfg[0].channel ? 0 : 1;
}

// Slot 1 is returned only while the handset is enabled. Otherwise every channel maps to slot 0, so
// the state of an unregistered channel is not changed through here.
HfRouter::HfgInstance& HfRouter::instanceOf(const HfgChannel* channel) {
    return channel != &m_hfg[0].channel && m_handsetEnabled ? m_hfg[1] : m_hfg[0];
}

// Goes by the type stored at the connection request, not by a new database lookup, so the answer
// holds steady while a link is up. Before the first request on a channel it tells nothing about a
// device.
bool HfRouter::isHeadset(const HfgChannel* channel) {
    return instanceOf(channel).deviceType == static_cast<uint8_t>(bt::RemoteDeviceType::headset);
}

bt::RemoteDeviceType HfRouter::lookUpType(const BD_ADDR& address) const {
    // The lookup's return value is ignored, so the type starts from 0, which callers treat as
    // neither headunit nor headset.
    bt::RemoteDeviceType type = static_cast<bt::RemoteDeviceType>(0);
    (void)HuDeviceDb::get().getRemoteDeviceType(address, type);
    return type;
}

void HfRouter::onHfgEvent(HfgChannel* channel, HfgCallbackParms* parms) {
    OSW_ASSERT(channel);
    OSW_ASSERT(parms);
    const unsigned ch = index(channel);
    // Audio data events arrive continually during a call and would flood the log.
    if (parms->event != HFG_EVENT_AUDIO_DATA && parms->event != HFG_EVENT_AUDIO_DATA_SENT) {
        OSW_debugOut(1, "HfRouter::%s() hfgEvent[%u]", __func__, parms->event);
    }
    switch (parms->event) {
        case HFG_EVENT_SERVICE_CONNECT_REQ:
            onConnectionRequest(channel, parms);
            break;
        case HFG_EVENT_SERVICE_CONNECT_IND:
            OSW_debugOut(1, "HfRouter::%s() ch[%u] addr[%s]", __func__, ch,
                         bt::BtAddress(parms->p.addr).toString().c_str());
            break;
        case HFG_EVENT_SERVICE_CONNECTED:
            onServiceConnected(channel, parms);
            break;
        case HFG_EVENT_SERVICE_DISCONNECTED:
            onServiceDisconnected(channel, parms);
            break;
        case HFG_EVENT_AUDIO_CONNECTED:
            m_audioRouter.onAudioConnected(channel, parms);
            break;
        case HFG_EVENT_AUDIO_DISCONNECTED:
            m_audioRouter.onAudioDisconnected(channel, parms->reason, parms->remDev);
            break;
        case HFG_EVENT_AUDIO_DATA_SENT:
            m_audioRouter.onAudioDataSent(channel, parms);
            break;
        case HFG_EVENT_RESPONSE_COMPLETE:
            OSW_ASSERT(parms->p.response);
            OSW_debugOut(1, "HfRouter::%s() command[%d]", __func__, parms->p.response->command);
            // The command is logged before this line because the record holding it is destroyed
            // here. Nothing may use the pointer afterwards.
            releaseHfgResponse(parms->p.response);
            break;
        case HFG_EVENT_HF_CODECS:
            OSW_debugOut(1, "HfRouter::%s() ch[%u] HF Unit codecs", __func__, ch);
            m_audioRouter.onHfUnitCodecs(channel, parms);
            break;
        case HFG_EVENT_CODEC_CONNECT_IND:
            m_audioRouter.onCodedConnectInd(channel, parms);
            break;
        case HFG_EVENT_CODEC_SELECTED:
            OSW_debugOut(1, "HfRouter::%s() Codec ID", __func__);
            m_audioRouter.onSelectedCodecInd(channel, parms);
            break;
        case HFG_EVENT_HF_INDICATORS:
        case HFG_EVENT_HF_INDICATORS_READ:
        case HFG_EVENT_HF_INDICATORS_TEST:
        case HFG_EVENT_HF_INDICATOR_VALUE:
            onHfIndicators(channel, parms);
            break;
        case HFG_EVENT_AT_COMMAND_DATA:
            onATCommandData(channel, parms);
            break;
        case HFG_EVENT_HANDSFREE_FEATURES:
        case HFG_EVENT_AUDIO_DATA:
        case HFG_EVENT_KEYPAD_CONTROL:
            break;
        default:
            // AT commands are recognised by their position in the kit's event numbering, with the
            // operator format event tested on its own. An event inside the range that has its own
            // case above does not get here.
            if ((parms->event >= HFG_EVENT_ANSWER_CALL && parms->event <= HFG_EVENT_ENABLE_EXTENDED_ERRORS) ||
                parms->event == HFG_EVENT_SET_NETWORK_OPERATOR_FORMAT) {
                onAtCommand(channel, parms);
            }
            break;
    }
}

// Stores the device type, asks for the master role where needed, prepares the audio router and
// then accepts. Acceptance depends neither on the type found nor on the outcome of the role
// switch.
void HfRouter::onConnectionRequest(HfgChannel* channel, HfgCallbackParms* parms) {
    const unsigned ch = index(channel);
    const BD_ADDR address = *parms->p.addr;
    const bt::RemoteDeviceType type = lookUpType(address);
    OSW_debugOut(1, "HfRouter::%s() ch[%u] remote device type[%s]: address[%s]type[%s]", __func__, ch,
                 bt::toString(type), bt::BtAddress(address).toString().c_str(), bt::toString(type));
    // Must come before isHeadset() is called below, which reads this field; otherwise the audio
    // router would be given the type of the channel's previous device.
    instanceOf(channel).deviceType = static_cast<uint8_t>(type);
    BtRemoteDevice* remDev = ME_FindRemoteDeviceP(address.addr);
    if (remDev == nullptr) {
        OSW_debugOut(1, "%s() no remote device", __func__);
    } else if (remDev->role == 0) {
        OSW_debugOut(1, "%s() TelSG is already MASTER", __func__);
    } else {
        const BtStatus s = ME_SwitchRole(remDev);
        OSW_debugOut(1, "HfRouter::%s() ME_SwitchRole[%s]", __func__, bt::btStatusToString(s));
        // The default link policy is set only when a role switch has really been started; an
        // immediate failure leaves it alone.
        if (s == BT_STATUS_PENDING) {
            const BtStatus p = ME_SetDefaultLinkPolicy(kLinkPolicy, kLinkPolicy);
            OSW_debugOut(1, "%s() ME_SetDefaultLinkPolicy[%s]", __func__, bt::btStatusToString(p));
        }
    }
    m_audioRouter.onHfConnectionReq(
        channel, isHeadset(channel) ? hf::HfDeviceType::headset : hf::HfDeviceType::headunit);
    const BtStatus s = HFG_ConnectionRsp(channel, 1, &address);
    OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_ConnectionRsp[%s] HFGCP_ACCEPT, addr[%s]", __func__, ch,
                 bt::btStatusToString(s), bt::BtAddress(address).toString().c_str());
}

void HfRouter::onServiceConnected(HfgChannel* channel, HfgCallbackParms* parms) {
    const unsigned ch = index(channel);
    const bt::RemoteDeviceType type = lookUpType(*parms->p.addr);
    OSW_debugOut(1, "HfRouter::%s() ch[%u] addr[%s] type[%s]", __func__, ch,
                 bt::BtAddress(parms->p.addr).toString().c_str(), bt::toString(type));
    if (type != bt::RemoteDeviceType::headunit && type != bt::RemoteDeviceType::headset) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] device type unknown - treated as hu device", __func__, ch);
    }
    // Reduces the type to two values: anything but a headset, an unknown device included, is
    // recorded as a headunit. Without this, a connected device missing from the database would set
    // neither connection flag.
    instanceOf(channel).connectedAs =
        static_cast<uint8_t>(type == bt::RemoteDeviceType::headset ? bt::RemoteDeviceType::headset
                                                                   : bt::RemoteDeviceType::headunit);
    updateConnectedFlags();
    m_audioRouter.onHfConnectionEstablished(
        channel, isHeadset(channel) ? hf::HfDeviceType::headset : hf::HfDeviceType::headunit);
}

void HfRouter::onServiceDisconnected(HfgChannel* channel, HfgCallbackParms* parms) {
    const unsigned ch = index(channel);
    const bt::RemoteDeviceType type = lookUpType(*parms->p.addr);
    OSW_debugOut(1, "HfRouter::%s() ch[%u] addr[%s] type[%s] reason[0x%x][%s]", __func__, ch,
                 bt::BtAddress(parms->p.addr).toString().c_str(), bt::toString(type), parms->reason,
                 discReason(parms->reason));
    HfgInstance& slot = instanceOf(channel);
    ++slot.link;
    dropAtRequests(channel);
    // The flags follow the type the device connected as: the database may have changed since.
    slot.connectedAs = 0;
    updateConnectedFlags();
    // Wakes a deactivate() waiting on this channel. It comes after the flags are updated, so the
    // waiter sees them current, while the audio router may hear of the disconnect only after the
    // waiter has gone on.
    slot.disconnectGroup.considerEvent({kDisconnectedEvent, kDisconnectedEvent, true});
    m_audioRouter.onServiceDisconnected(channel, parms);
}

// Works both flags out again from all slots instead of toggling them. If two headunits are
// connected and one leaves, the other slot still keeps m_huConnected true. The locals keep a
// reader from seeing a flag fall to false halfway through the loop.
void HfRouter::updateConnectedFlags() {
    bool hu = false;
    bool bth = false;
    for (const HfgInstance& i : m_hfg) {
        hu = hu || i.connectedAs == static_cast<uint8_t>(bt::RemoteDeviceType::headunit);
        bth = bth || i.connectedAs == static_cast<uint8_t>(bt::RemoteDeviceType::headset);
    }
    m_huConnected = hu;
    m_bthConnected = bth;
}

void HfRouter::onHfIndicators(HfgChannel* channel, HfgCallbackParms* parms) {
    const unsigned ch = index(channel);
    const bool headset = isHeadset(channel);
    const char* type = bt::toString(static_cast<bt::RemoteDeviceType>(instanceOf(channel).deviceType.load()));
    switch (parms->event) {
        case HFG_EVENT_HF_INDICATORS:
            OSW_debugOut(1, "HfRouter::%s() ch[%u]type[%s]", __func__, ch, type);
            break;
        case HFG_EVENT_HF_INDICATORS_TEST: {
            // Static, so the list stays valid if the kit reads it after this call has returned
            // with the send still pending.
            static const uint16_t battery[] = {2};
            Response* r = newResponse();
            // A headset is offered the single indicator 2; any other device gets an empty list,
            // passed as null with a count of 0.
            const BtStatus s = finish(r, HFG_SendSupportedHfInd(channel, headset ? battery : nullptr,
                                                                headset ? 1 : 0, &r->results));
            OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SendSupportedHfInd[%s] - %s", __func__, ch,
                         bt::btStatusToString(s), headset ? "+BIND=2" : "+BIND no supported indicators");
            break;
        }
        case HFG_EVENT_HF_INDICATORS_READ: {
            Response* r = newResponse();
            // Answers with indicator 2 as enabled for a headset, and with indicator 1 as disabled
            // for any other device.
            const BtStatus s =
                finish(r, HFG_SendHfIndicatorState(channel, headset ? 2 : 1, headset ? 1 : 0, &r->results));
            OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SendHfIndicatorState[%s] - %s", __func__, ch,
                         bt::btStatusToString(s), headset ? "+BIND=2,1" : "+BIND=1,0");
            break;
        }
        case HFG_EVENT_HF_INDICATOR_VALUE:
            OSW_debugOut(1, "HfRouter::%s() ch[%u]type[%s]", __func__, ch, type);
            if (headset && parms->p.hfIndicatorValue != nullptr && parms->p.hfIndicatorValue->id == 2) {
                OSW_debugOut(1, "HfRouter::%s() ch[%u] Headset Battery Level[%d]", __func__, ch,
                             static_cast<int>(parms->p.hfIndicatorValue->value));
            }
            break;
        default:
            break;
    }
}

// Devices on the channels ---------------------------------------------------------------------

bool HfRouter::disconnectDevice(bt::RemoteDeviceType type, BtStatus& status) {
    const auto wanted = static_cast<uint8_t>(type);
    if (m_hfg[0].deviceType == wanted) {
        status = HFG_DisconnectServiceLink(&m_hfg[0].channel);
    } else if (m_handsetEnabled && m_hfg[1].deviceType == wanted) {
        status = HFG_DisconnectServiceLink(&m_hfg[1].channel);
    } else {
        status = BT_STATUS_FAILED;
    }
    return status == BT_STATUS_SUCCESS || status == BT_STATUS_PENDING;
}

unsigned long HfRouter::disconnectHuDevice() {
    BtStatus status;
    disconnectDevice(bt::RemoteDeviceType::headunit, status);
    OSW_debugOut(1, "HfRouter::%s() [%s]", __func__, bt::btStatusToString(status));
    // Hands back the raw kit status. Pending means the link is still going down, and
    // onServiceDisconnected() marks its end.
    return status;
}

unsigned long HfRouter::disconnectBthDevice() {
    BtStatus status;
    disconnectDevice(bt::RemoteDeviceType::headset, status);
    OSW_debugOut(1, "HfRouter::%s() [%s]", __func__, bt::btStatusToString(status));
    return status;
}

bool HfRouter::isHuConnected() const {
    const bool connected = m_huConnected;
    OSW_debugOut(1, "HfRouter::%s() [%d]", __func__, connected);
    return connected;
}

bool HfRouter::isBthConnected() const {
    const bool connected = m_bthConnected;
    OSW_debugOut(1, "HfRouter::%s() [%d]", __func__, connected);
    return connected;
}

void HfRouter::enableVoiceRecognitionFeature(bool on) {
    m_voiceRecognition = on;
    // Reads the current features and changes one bit, so that a ring tone bit cleared by
    // activate() stays cleared.
    uint32_t features = HFG_GetLocalFeatures();
    features =
        on ? features | HFG_FEATURE_VOICE_RECOGNITION : features & ~uint32_t(HFG_FEATURE_VOICE_RECOGNITION);
    const BtStatus s = HFG_SetLocalFeatures(features);
    OSW_debugOut(1, "HfRouter::%s() [%s] HFG_SetLocalFeatures[0x%x]-voiceRecognition[%d]", __func__,
                 bt::btStatusToString(s), features, on);
}

// Response records and sends ------------------------------------------------------------------

HfRouter::Response* HfRouter::newResponse() {
    auto response = std::make_unique<Response>();
    Response* r = response.get();
    std::lock_guard<std::mutex> lock(m_responseMutex);
    m_responses.emplace(&r->results, std::move(response));
    return r;
}

// For senders that work with the results alone. They must release the record themselves if their
// send does not stay pending, since no completion will then do it.
AtResults* HfRouter::allocateHfgResponse() {
    return &newResponse()->results;
}

void HfRouter::releaseHfgResponse(AtResults* response) {
    OSW_ASSERT(response);
    std::lock_guard<std::mutex> lock(m_responseMutex);
    // Erasing a pointer that is not in the map does nothing, so a second release is harmless.
    m_responses.erase(response);
}

// Wrap each kit send in this. Pending leaves the record to the completion event; any other status,
// success included, frees it now, as nothing else would. Callers must not touch the record after
// this call: even when pending, the completion may already have destroyed it.
BtStatus HfRouter::finish(Response* response, BtStatus status) {
    if (status != BT_STATUS_PENDING) {
        releaseHfgResponse(&response->results);
    }
    return status;
}

std::vector<HfgChannel*> HfRouter::channels() {
    std::vector<HfgChannel*> out{&m_hfg[0].channel};
    if (m_handsetEnabled) {
        out.push_back(&m_hfg[1].channel);
    }
    return out;
}

// Sends a result whose parameter needs no storage in the record. A pointer passed in parms would
// have to stay valid until completion by the caller's own means; hfgSendRing() passes 0.
BtStatus HfRouter::sendResult(HfgChannel* channel, uint16_t command, uintptr_t parms, const char* function,
                              const char* name) {
    Response* r = newResponse();
    const BtStatus s = finish(r, HFG_SendHfResults(channel, command, parms, 0, &r->results, false));
    OSW_debugOut(1, "HfRouter::%s() ch[%u] %s[%s]", function, index(channel), name, bt::btStatusToString(s));
    return s;
}

void HfRouter::hfgSetIndicatorValue(HfgChannel* channel, uint8_t indicator, uint8_t value) {
    Response* r = newResponse();
    const BtStatus s = finish(r, HFG_SetIndicatorValue(channel, indicator, value, &r->results));
    OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SetIndicatorValue[%s] ind[%u] value[%u]", __func__,
                 index(channel), bt::btStatusToString(s), indicator, value);
}

void HfRouter::hfgSendRing(HfgChannel* channel) {
    sendResult(channel, AT_RING, 0, __func__, "HFG_SendRing");
}

void HfRouter::hfgCallWaiting(HfgChannel* channel, uint8_t classmap, uint8_t type,
                              const std::string& number) {
    Response* r = newResponse();
    // In privacy mode the notice still goes out with its class and type, but with an empty number.
    r->text = m_privacyMode ? std::string() : number;
    // The text has to be in the record before its c_str() is taken, since assigning it later could
    // move the characters. Both text and parameters live in the record because the kit may read
    // them after this method returns.
    r->wait = HfgCallWaitParms{r->text.c_str(), classmap, type};
    const BtStatus s =
        finish(r, HFG_SendHfResults(channel, AT_CALL_WAIT_NOTIFY, reinterpret_cast<uintptr_t>(&r->wait), 8,
                                    &r->results, false));
    OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_CallWaiting[%s]", __func__, index(channel),
                 bt::btStatusToString(s));
}

void HfRouter::hfgSendCallerId(HfgChannel* channel, const std::string& number, uint8_t type) {
    Response* r = newResponse();
    r->text = number;
    // Points into the record's own copy, not into the caller's string, which may be gone before a
    // pending send completes.
    r->callerId = HfgCallerIdParms{r->text.c_str(), type};
    const BtStatus s =
        finish(r, HFG_SendHfResults(channel, AT_CALL_ID, reinterpret_cast<uintptr_t>(&r->callerId), 8,
                                    &r->results, false));
    OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SendCallerId[%s]", __func__, index(channel),
                 bt::btStatusToString(s));
}

void HfRouter::hfgEnableVoiceRec(HfgChannel* channel, uint8_t state) {
    Response* r = newResponse();
    const BtStatus s = finish(r, HFG_EnableVoiceRec(channel, state, &r->results));
    OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_EnableVoiceRec[%s] state[%d]", __func__, index(channel),
                 bt::btStatusToString(s), state);
}

const char* HfRouter::discReason(uint16_t reason) {
    return bt::linkDiscReasonToString(reason);
}

uint32_t HfRouter::toHfgFeatures(const std::vector<hf::HfGwFeature>& features) {
    uint32_t bits = 0;
    for (hf::HfGwFeature f : features) {
        const auto v = static_cast<uint32_t>(f);
        // Accepts single bits up to 0x800. For example, 0x10 & 0x0f is 0, so 0x10 passes; 0x30 &
        // 0x2f is 0x20, so a combined value is skipped, and 0x1000 is over the limit. Zero is
        // tested apart because it would pass the bit test. Repeated features change nothing.
        if (v != 0 && (v & (v - 1)) == 0 && v <= 0x800) {
            bits |= v;
        }
    }
    return bits;
}

uint8_t HfRouter::toCmeCode(hf::CmeError error) {
    static const uint8_t codes[21] = {1,  3,  4,  5,  10, 11, 12, 13, 14, 16, 17,
                                      18, 20, 21, 23, 24, 25, 26, 27, 30, 32};
    const auto v = static_cast<uint8_t>(error);
    // The enum value is an index into the table, so the order of the table must follow the enum: 4
    // gives 10 and 20 gives 32. Values from 21 up have no entry and become 100, which also keeps
    // the read within the array.
    return v > 20 ? 100 : codes[v];
}
