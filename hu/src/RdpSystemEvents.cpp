// The RDP dispatcher's pending system events: a SIM change, a SIM-access or SIM setting, a
// reconnection or a head-unit connection request, applied to the phone connection when its state
// allows; and the start of auto-connect once the SIM and remote-SIM phases after the handshake end.
#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"

using SysEventId = RdpDispatcherVexo55::SysEventId;

namespace {

// Longest wait, in seconds, for the SIM id after an insertion; on expiry continueSimInserted runs
// whether or not an id has come.
constexpr int kSimIdSysSeconds = 60;
constexpr util::ConnectionMode kBothModes = util::ConnectionMode::phoneAndNad;

// The pool address of any SIM.
bt::BtAddress anySimAddress() {
    bt::BtAddress pool;
    (void)pool.setFromSimId("000000");
    return pool;
}

}  // namespace

// Maps an event id to its flag, so that isSet and clear(id) share one mapping. Ids that only name
// a trigger, such as autoConnectDeactivated, give nullptr, which isSet reads as not set and clear
// ignores.
bool* RdpDispatcherVexo55::SystemEvents::flag(SysEventId id) {
    switch (id) {
        case SysEventId::simPresence:
            return &m_simPresence;
        case SysEventId::sapEnabling:
            return &m_sapEnabling;
        case SysEventId::simEnabling:
            return &m_simEnabling;
        case SysEventId::rsapDeviceToReconnect:
            return &m_rsapDeviceToReconnect;
        case SysEventId::huConnectionRequest:
            return &m_huConnectionRequest;
        default:
            return nullptr;
    }
}

bool RdpDispatcherVexo55::SystemEvents::isSet(SysEventId id) const {
    // The cast lets this const method share the non-const flag(); the pointer is only read here.
    const bool* set = const_cast<SystemEvents*>(this)->flag(id);
    return set != nullptr && *set;
}

void RdpDispatcherVexo55::SystemEvents::clear(SysEventId id) {
    if (bool* set = flag(id)) {
        *set = false;
    }
}

bool RdpDispatcherVexo55::SystemEvents::isAnySet() const {
    return m_simPresence || m_sapEnabling || m_simEnabling || m_rsapDeviceToReconnect ||
           m_huConnectionRequest;
}

// Drops whatever is pending and traces its name. Just the flags are reset; the stored values and
// addresses stay. Every setter below calls this first, so a new event replaces the one still
// waiting.
void RdpDispatcherVexo55::SystemEvents::clear() {
    const std::pair<bool*, const char*> flags[] = {
        {&m_simPresence, "simPresence"},
        {&m_sapEnabling, "sapEnabling"},
        {&m_simEnabling, "simEnabling"},
        {&m_rsapDeviceToReconnect, "rsapDeviceToReconnect"},
        {&m_huConnectionRequest, "huConnectionRequest"},
    };
    for (const auto& flag : flags) {
        if (*flag.first) {
            *flag.first = false;
            LOG("%s", flag.second);
        }
    }
}

void RdpDispatcherVexo55::SystemEvents::setSimPresence(nad::SimPresence value) {
    // The newest event wins: a head-unit connection request still waiting here is given up when
    // the SIM changes.
    clear();
    m_simPresence = true;
    m_simPresenceValue = value;
}

void RdpDispatcherVexo55::SystemEvents::setSapEnabling(bool enable, const bt::BtAddress& device) {
    clear();
    m_sapEnabling = true;
    m_sapEnable = enable;
    // The device is kept with the event because the connection to it may start much later, once
    // the current one is down.
    m_sapDevice = device;
}

void RdpDispatcherVexo55::SystemEvents::setSimEnabling(bool enable, const bt::BtAddress& device) {
    clear();
    m_simEnabling = true;
    m_simEnable = enable;
    m_simDevice = device;
}

void RdpDispatcherVexo55::SystemEvents::setRsapDevToReconnect(const bt::BtAddress& device) {
    clear();
    m_rsapDeviceToReconnect = true;
    m_rsapDevice = device;
}

void RdpDispatcherVexo55::SystemEvents::setHuConnectionRequest(const bt::BtAddress& device) {
    clear();
    m_huConnectionRequest = true;
    m_huDevice = device;
}

void RdpDispatcherVexo55::onRsapReadyTimer(bool expired) {
    // A call without expiry is ignored, so only a real timeout ends the remote-SIM phase here.
    if (!expired) {
        return;
    }
    LOG("rSAP ready");
    m_rsapReady = true;
    // Passing false leaves an auto-connect that is already running alone.
    considerAutoConnectStart(false);
}

// The end of one of the two phases after the handshake (SIM identity, remote-SIM readiness):
// auto-connect starts once both have ended and the head unit reads the indicators.
void RdpDispatcherVexo55::considerAutoConnectStart(bool simIdInitExpired) {
    // A lambda rather than a stored value, so the second test below sees the state as
    // stopAutoConnect left it.
    const auto disconnected = [this] {
        return m_connectionManager.getDeviceConnectionState() == util::ConnectionState::disconnected;
    };
    // When the SIM id wait has expired, a running auto-connect is stopped so that it can begin
    // anew. The next condition asks isAutoConnectActive again, so the new start happens in this
    // call only if the stop took effect at once.
    if (simIdInitExpired && m_connectionManager.isAutoConnectActive() && disconnected()) {
        LOG("auto-connect active but must be restarted");
        (void)m_connectionManager.stopAutoConnect();
    }
    // Each phase end calls in here, and the last one to arrive finds all flags set. With the SIM
    // id phase done but m_rsapReady still false, this only logs, and the expiry in
    // onRsapReadyTimer tries again.
    if (m_rdpInitialized && m_indicatorsEnabled && m_simIdPhaseDone && m_rsapReady &&
        !m_connectionManager.isAutoConnectActive() && disconnected()) {
        (void)startAutoConnect(m_allowedModes, bt::BtAddress(), false, false);
    } else {
        LOG("auto-connect not allowed");
    }
}

// A phase that ends by its answer or event after the head unit read the indicators: their
// answer left the start to the end of the phases.
void RdpDispatcherVexo55::onPhaseEnded() {
    if (m_indicatorsEnabled) {
        considerAutoConnectStart(false);
    }
}

// Second half of handling an inserted SIM, entered directly when the id is already known or from
// the expiry of m_simIdSysTimer. If the id is still empty, neither the indicator update nor
// auto-connect follows.
void RdpDispatcherVexo55::continueSimInserted() {
    LOG("local SIM id [%s]", m_localSimId.c_str());
    if (!m_localSimId.empty()) {
        LOG("local SIM inserted - inform HU (reload devices list)");
        // The head unit is told before auto-connect starts, so that it can reload its device list
        // first.
        updateIndicator(1, toSimState(m_localSimPresence));
        LOG("local SIM inserted - start auto-connect");
        (void)startAutoConnect(kBothModes, anySimAddress(), false, false);
    } else {
        LOG("local SIM inserted - SIM id failed");
    }
    // The flag is cleared only if it still stands for an insertion. A removal during the wait for
    // the id may have replaced it, and that event must stay pending.
    if (m_systemEvents.isSet(SysEventId::simPresence) &&
        m_systemEvents.simPresence() == nad::SimPresence::yes) {
        m_systemEvents.clear(SysEventId::simPresence);
    }
}

// Decides whether the pending event can be applied now. The returns that wait leave the flag set,
// so a later call picks the event up again. What is done depends on the flags; apart from the
// trace, the id matters only for a head-unit request during an auto-connect stop.
void RdpDispatcherVexo55::processSystemEvents(SysEventId id) {
    const SystemEvents& events = m_systemEvents;
    LOG("id[%d] conn[%s] inqiry[%d] simPresence[%d] sapEnabling[%d] simEnabling[%d] rSapToReconn[%d] "
        "huConnReq[%d]",
        static_cast<int>(id), util::toString(m_connectionManager.getDeviceConnectionState()),
        m_search.running(), events.isSet(SysEventId::simPresence), events.isSet(SysEventId::sapEnabling),
        events.isSet(SysEventId::simEnabling), events.isSet(SysEventId::rsapDeviceToReconnect),
        events.isSet(SysEventId::huConnectionRequest));
    // A pending event takes precedence over a legacy pairing, which is ended as failed first; with
    // no event pending the pairing is left alone.
    if (m_legacyPairingTimer.isActive() && events.isAnySet()) {
        LOG("legacy pairing active - terminate");
        finishLegacyPairingWithFailure();
    }
    if (!m_rdpInitialized) {
        // Events are discarded rather than kept, so none raised without an RDP connection is
        // applied to a later one.
        m_systemEvents.clear();
        LOG("no RDP connection - remove all sys events");
        return;
    }
    // The flags stay as they are during an inquiry; the event needs another call after it to be
    // applied.
    if (m_search.running()) {
        LOG("inquiry active - wait");
        return;
    }
    if (m_connectionManager.isAutoConnectActive()) {
        if (!events.isAnySet()) {
            LOG("no system event set - ignore");
            return;
        }
        // Pending means the stop completes later: onAutoConnectDeactivated then calls back in here
        // with the flag still set, unless an inquiry is waiting. With any other result the event
        // is applied in this same call.
        if (m_connectionManager.stopAutoConnect() == util::Status::pending) {
            LOG("auto-connect de-activation in progress - wait");
            if (id == SysEventId::huConnectionRequest) {
                LOG("HU connection request - ignore auto-connect connection");
                // A connection the ending auto-connect may still bring up is not the one the head
                // unit asked for. The mark lasts until onAutoConnectDeactivated resets it.
                m_ignoreAutoConnectConnection = true;
            }
            return;
        }
    }
    // Repeated because the same test above runs only while auto-connect is active.
    if (!events.isAnySet()) {
        LOG("no system event set - ignore");
        return;
    }
    m_pinReenterTimer.stop();
    switch (m_connectionManager.getDeviceConnectionState()) {
        // The flag is kept, so the event is still there to be applied once the forced
        // disconnection is through.
        case util::ConnectionState::connecting:
            LOG("connection in progress - force disconnect");
            (void)m_connectionManager.disconnectDevice(true);
            break;
        case util::ConnectionState::disconnecting:
            LOG("disconnection in progress - wait");
            break;
        case util::ConnectionState::connected:
            applySystemEventConnected();
            break;
        // Takes the disconnected state and any state not listed above.
        default:
            applySystemEventDisconnected();
            break;
    }
}

// Connected: the pending event either needs the device disconnected first (the flag stays and
// is applied when the disconnection is reported) or does not concern this connection.
void RdpDispatcherVexo55::applySystemEventConnected() {
    const SystemEvents& events = m_systemEvents;
    const RdpParam::ConnType type = m_connectionManager.getRconConnectionType();
    // Splits the connection types into those on the local SIM and those without it. A type outside
    // these four leaves both false, and then no change of SIM presence causes a disconnection.
    const bool simConnected = type == RdpParam::nadOnly || type == RdpParam::phoneAndNadLocalSim;
    const bool hfOrSap = type == RdpParam::phoneAndNadRemoteSim || type == RdpParam::phoneOnly;
    const char* line = nullptr;
    bool disconnect = false;
    SysEventId flag = SysEventId::simPresence;
    // The order of the chain hardly matters, since each setter clears the other flags first.
    if (events.isSet(SysEventId::simPresence)) {
        // Any presence other than "no" counts as inserted. With phoneOnly, for example, an
        // insertion disconnects and keeps the flag, and applySystemEventDisconnected later finds
        // it and goes on with the local SIM.
        if (events.simPresence() != nad::SimPresence::no) {
            disconnect = hfOrSap;
            line = disconnect ? "local SIM inserted while HFP or SAP connected - disconnect"
                              : "local SIM inserted while SIM connected - should not occur";
        } else if (simConnected) {
            disconnect = true;
            line = "local SIM removed while SIM connected - disconnect";
        } else {
            LOG("local SIM removed while HFP / SAP connected - redirect SIM state to HU");
            // This connection does not use the local SIM, so the event ends here: the flag is
            // cleared and the head unit at most gets a new SIM state.
            m_systemEvents.clear(SysEventId::simPresence);
            if (m_indicatorsEnabled) {
                // The reported state is 2 if SAP is supported and 0 if not, sent on indicator 1,
                // the one that also carries the SIM state elsewhere.
                const uint16_t value = m_connectionManager.isSapSupported() ? 2 : 0;
                LOG("SIM state ind [%d]", value);
                respondent().sendUnsolicitedRespIndicatorUpdate(1, value);
            } else {
                LOG("indicators disabled");
            }
            return;
        }
    } else if (events.isSet(SysEventId::sapEnabling)) {
        flag = SysEventId::sapEnabling;
        // Disabling matters only to a connection on the remote SIM; enabling matters only to
        // phoneOnly and phoneAndNadLocalSim, which could move to SAP.
        if (!events.sapEnable()) {
            disconnect = type == RdpParam::phoneAndNadRemoteSim;
            line = disconnect ? "SAP setting disabled while SAP connected - disconnect"
                              : "SAP setting disabled - ignored";
        } else {
            disconnect = type == RdpParam::phoneOnly || type == RdpParam::phoneAndNadLocalSim;
            line = disconnect ? "SAP setting enabled while HFP or Combined connected - disconnect"
                              : "SAP setting enabled - ignored";
        }
    } else if (events.isSet(SysEventId::simEnabling)) {
        flag = SysEventId::simEnabling;
        if (events.simEnable()) {
            // Enabling is worth a disconnection only if a local SIM is present: phoneOnly with a
            // SIM inserted is taken down, phoneOnly without one keeps running and the event is
            // dropped.
            disconnect = m_localSimPresence == nad::SimPresence::yes && hfOrSap;
            line = disconnect
                       ? "SIM setting enabled while HFP/SAP connected and local SIM inserted - disconnect"
                       : "SIM setting enabled - ignored";
        } else {
            // Only the combined connection is taken down; nadOnly stays up and the event is
            // dropped.
            disconnect = type == RdpParam::phoneAndNadLocalSim;
            line = disconnect ? "SIM setting disabled while SIM connected - disconnect"
                              : "SIM setting disabled - ignored";
        }
    } else if (events.isSet(SysEventId::rsapDeviceToReconnect)) {
        flag = SysEventId::rsapDeviceToReconnect;
        // If the connection is no longer phoneOnly, there is nothing to move to SAP and the event
        // is dropped.
        disconnect = type == RdpParam::phoneOnly;
        line =
            disconnect ? "reconnection from HF to SAP - disconnect" : "reconnection from HF to SAP - ignored";
    } else {
        // The caller has checked isAnySet, so the one flag left is the head unit's request, which
        // disconnects whatever the type.
        flag = SysEventId::huConnectionRequest;
        disconnect = true;
        line = "connection requested by HU - disconnect";
    }
    LOG("%s", line);
    // An event that needs the disconnection keeps its flag, or nothing would be left to apply
    // afterwards. An ignored one must lose it, or it would be judged again on a later call.
    if (disconnect) {
        (void)m_connectionManager.disconnectDevice(false);
    } else {
        m_systemEvents.clear(flag);
    }
}

// Disconnected: the pending event starts the connection it asks for.
void RdpDispatcherVexo55::applySystemEventDisconnected() {
    SystemEvents& events = m_systemEvents;
    if (events.isSet(SysEventId::simPresence)) {
        if (events.simPresence() != nad::SimPresence::no) {
            m_hfDisconnectRequested = false;
            if (!m_localSimId.empty()) {
                LOG("local SIM inserted - SIM id already received");
                continueSimInserted();
            } else {
                LOG("local SIM inserted - wait for SIM id");
                // Until the id is known, the any-SIM address stands in for the connecting device.
                onDeviceConnecting(anySimAddress(), true, false);
                // The presence flag stays set during the wait, so a removal can replace it;
                // continueSimInserted clears it at the end.
                m_simIdSysTimer.start(kSimIdSysSeconds, [this](bool expired) {
                    if (expired) {
                        continueSimInserted();
                    }
                });
            }
        } else {
            // Cleared before the start, so a nested call of processSystemEvents would not apply
            // the same removal twice.
            events.clear(SysEventId::simPresence);
            LOG("local SIM removed - inform HU (reload devices list)");
            updateIndicator(1, toSimState(m_localSimPresence));
            LOG("local SIM removed - start auto-connect");
            (void)startAutoConnect(kBothModes, bt::BtAddress(), false, false);
        }
    } else if (events.isSet(SysEventId::sapEnabling)) {
        LOG("SAP setting %s - start auto-connect", events.sapEnable() ? "enabled" : "disabled");
        // The clear resets only the flag; the stored device is still there for the call below.
        events.clear(SysEventId::sapEnabling);
        (void)startAutoConnect(kBothModes, events.sapDevice(), false, true);
    } else if (events.isSet(SysEventId::simEnabling)) {
        LOG("SIM setting %s - start auto-connect", events.simEnable() ? "enabled" : "disabled");
        events.clear(SysEventId::simEnabling);
        (void)startAutoConnect(kBothModes, events.simDevice(), false, true);
    } else if (events.isSet(SysEventId::rsapDeviceToReconnect)) {
        // The last argument is false because the dispatcher itself asks for this reconnection; the
        // SAP and SIM settings pass true, as head-unit requests.
        LOG("reconnection from HF to SAP - start auto-connect");
        events.clear(SysEventId::rsapDeviceToReconnect);
        (void)startAutoConnect(kBothModes, events.rsapDevice(), false, false);
    } else if (events.isSet(SysEventId::huConnectionRequest)) {
        LOG("connection requested by HU - start connection");
        m_hfDisconnectRequested = false;
        // Unlike the other branches, this one calls the connection manager directly instead of the
        // dispatcher's own startAutoConnect.
        events.clear(SysEventId::huConnectionRequest);
        (void)m_connectionManager.startAutoConnect(kBothModes, events.huConnectionDevice(), false, true,
                                                   true);
    }
}

// Resumes what had to wait for auto-connect to stop. A waiting inquiry goes before a pending
// system event, which then stays flagged for a later call.
void RdpDispatcherVexo55::onAutoConnectDeactivated() {
    LOG("");
    if (m_ignoreAutoConnectConnection) {
        LOG("ignore auto-connect connection set - clear");
        m_ignoreAutoConnectConnection = false;
    }
    if (m_inquiryWaiting) {
        // Reset before the outcome is decided, so one waiting inquiry is served or failed once.
        m_inquiryWaiting = false;
        if (m_search.running()) {
            LOG("inquiry already in progress - do nothing");
        } else if (m_connectionManager.getDeviceConnectionState() == util::ConnectionState::connecting) {
            LOG("inquiry requested while connecting state - inquiry failed");
            // The search is ended as failed rather than left waiting for the connection attempt to
            // finish.
            endSearch(RdpRespondent::inquiryFailed);
        } else {
            LOG("inquiry waiting for execution");
            m_search.begin();
            // The search command was answered when it arrived.
            requestDevicesSearching([this](unsigned long status) { onSearchStarted(false, status); });
        }
    } else if (m_systemEvents.isAnySet()) {
        processSystemEvents(SysEventId::autoConnectDeactivated);
    }
}

// Moves a hands-free connection over to SAP when a call ends. It acts only if the connection is
// phoneOnly, the call was already active while connecting, and the remote-SIM client had a
// connection problem; otherwise the end of a call changes nothing.
void RdpDispatcherVexo55::onCallStatusChangedEvent(bool status) {
    LOG("status[%d]", status);
    if (status || !m_connectionManager.isHandsFreeConnected() ||
        m_connectionManager.getRconConnectionType() != RdpParam::phoneOnly ||
        !m_hfRouter.isActiveCallWhileConnection() || !m_connectionManager.isRSapClientConnectionProblem()) {
        return;
    }
    if (!m_sapReconnectEnabled) {
        LOG("Reconnecting from HFP to SAP not allowed");
    } else if (!m_rsapReconnectAddress.isZero()) {
        LOG("active call while connection to SAP finished - %s", "no more reconnection allowed");
    } else {
        LOG("active call while connection to SAP finished - %s", "reconnect from HF to SAP");
        // The address doubles as a mark: while it is non-zero, the end of another call starts no
        // second reconnection, so a SAP connection that keeps failing does not loop.
        m_rsapReconnectAddress = m_connectionManager.getDeviceAddress();
        // The event must be set before processing, which goes by flags. If still connected as
        // phoneOnly, the device is disconnected first, and the kept flag then starts auto-connect
        // to this address.
        m_systemEvents.setRsapDevToReconnect(m_rsapReconnectAddress);
        processSystemEvents(SysEventId::rsapDeviceToReconnect);
    }
}
