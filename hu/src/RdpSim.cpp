// The RDP dispatcher and the modem's own SIM: its presence, identity and PIN state, the SIM-state
// and PIN-state indicators, PIN entry and the head unit's SIM-access setting.
#include <algorithm>

#include <cctype>

#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"

namespace {

constexpr uint16_t kSimStateIndicator = 1;
constexpr uint16_t kPinStateIndicator = 2;
constexpr uint8_t kPinOk = 0;
constexpr uint8_t kPinRequired = 1;
// Besides being a value for the head unit, this marks a PIN state that is not known yet. It has to
// stay the highest one, because informHeadUnitOfSimId takes every value below it as a real state.
constexpr uint8_t kPinNotApplicable = 4;
// Limits the wait for the SIM identity that onInitSimPresence starts. When it runs out, the phase
// ends without an identity, so that auto-connect is not held up for good.
constexpr int kSimIdInitSeconds = 120;

// The modem takes the PIN into an AT command: only 4 to 8 digits pass.
bool isPinText(const std::string& pin) {
    // "1234" passes, while "123" and "12a4" fail; a quote or line end can therefore not reach the
    // AT command. The cast matters because isdigit is undefined for negative char values.
    return pin.size() >= 4 && pin.size() <= 8 && std::all_of(pin.begin(), pin.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c));
           });
}

}  // namespace

// Asks the modem and passes the answer to the receiver later. m_localSimPresence is not touched
// here; storing the presence is up to the receiver.
void RdpDispatcherVexo55::requestSimPresence(std::function<void(nad::SimPresence)> receiver) {
    m_nadAdapter.proxy()->getLocalSimPresence(reply<nad::SimPresence>(
        "requestSimPresence", [receiver = std::move(receiver)](const nad::SimPresence& presence) {
            LOG_IN("requestSimPresence", "requested SIM presence[%s]", nad::toString(presence));
            receiver(presence);
        }));
}

void RdpDispatcherVexo55::requestSimState(std::function<void(nad::SimState)> receiver) {
    m_nadAdapter.proxy()->getSimState(reply<nad::SimState>(
        "requestSimState",
        [receiver = std::move(receiver)](const nad::SimState& state) { receiver(state); }));
}

void RdpDispatcherVexo55::requestSimIdWithBtAddressLinkage(const std::string& address,
                                                           std::function<void(bool)> receiver) {
    m_nadAdapter.proxy()->linkSimIdWithBtAddress(
        address,
        reply<bool>("requestSimIdWithBtAddressLinkage", [receiver = std::move(receiver)](const bool& ok) {
            LOG_IN("requestSimIdWithBtAddressLinkage", "linkSimIdWithBtAddress[%d]", ok);
            receiver(ok);
        }));
}

// Builds a bit mask: 1 for an own SIM whose identity is known, 2 for SIM access through the phone.
// Both together give 3. An inserted SIM that still waits for its identity counts as absent, so
// without SIM access the result is 0.
uint8_t RdpDispatcherVexo55::toSimState(nad::SimPresence presence) const {
    const bool ownSim = presence == nad::SimPresence::yes && !m_localSimId.empty();
    const bool simAccess = m_connectionManager.isSapSupported();
    return static_cast<uint8_t>((ownSim ? 1 : 0) | (simAccess ? 2 : 0));
}

// Maps the modem's state to the indicator value. A wrong PIN and a wrong PUK share the value 2.
// States not listed become kPinNotApplicable, which callers take as a sign to wait for a later
// report.
uint8_t RdpDispatcherVexo55::toPinState(nad::SimState state) {
    switch (state) {
        case nad::SimState::PinOk:
            return kPinOk;
        case nad::SimState::PinRequest:
            return kPinRequired;
        case nad::SimState::PinError:
        case nad::SimState::PukError:
            return 2;
        case nad::SimState::PukRequest:
            return 3;
        default:
            return kPinNotApplicable;
    }
}

// An indicator update, sent only while the head unit reads indicators.
void RdpDispatcherVexo55::updateIndicator(uint16_t index, uint16_t value) {
    // A suppressed update is not queued. Callers that need the value later keep it themselves, as
    // m_pinState does.
    if (m_indicatorsEnabled) {
        respondent().sendUnsolicitedRespIndicatorUpdate(index, value);
    } else {
        LOG("indicators disabled");
    }
}

void RdpDispatcherVexo55::sendSimStateIndicator(std::function<void()> followUp) {
    // Reads the stored presence and identity, so both must be up to date before the call. Without
    // the modem service the value is 0, even if the phone supports SIM access.
    const uint8_t value = allowed(kNadBit) ? toSimState(m_localSimPresence) : 0;
    LOG("SIM state ind [%d]", value);
    updateIndicator(kSimStateIndicator, value);
    // Runs even when the indicators are disabled, since the caller's next step hangs on it.
    if (followUp) {
        followUp();
    }
}

// Determines the PIN state and runs followUp once on each path. Two of the fixed cases and the
// missing modem service are settled at once; otherwise the modem is asked and followUp runs from
// its answer.
void RdpDispatcherVexo55::sendPinStateIndicator(std::function<void()> followUp) {
    const RdpParam::ConnType type = m_connectionManager.getRconConnectionType();
    uint8_t value = kPinNotApplicable;
    // Tested before the modem service, so a pure phone connection reports 0 even where the modem
    // may not be used. The linkage that applyPinState then tries ends without a request, because
    // this connection type has no address for it.
    if (type == RdpParam::phoneOnly) {
        LOG("HFP+PBAP+MAP connection - PIN state [0] forced");
        value = kPinOk;
    } else if (!allowed(kNadBit)) {
        LOG("no NAD usage - PIN state [4] not applicable");
    } else if (type == RdpParam::noHandsFree) {
        LOG("no connection - PIN state [4] not applicable");
    } else {
        requestSimState([this, followUp = std::move(followUp)](nad::SimState state) {
            const uint8_t pin = toPinState(state);
            if (pin == kPinNotApplicable) {
                LOG_IN("sendPinStateIndicator", "PIN state ind [%d] not allowed - wait for event", pin);
                // The unclear state is neither stored nor sent, but the chain of steps must still
                // go on. The real state follows through onSimStateChanged.
                if (followUp) {
                    followUp();
                }
                return;
            }
            LOG_IN("sendPinStateIndicator", "PIN state ind [%d]", pin);
            applyPinState(pin, followUp);
        });
        // Needed because followUp has been moved into the callback. Falling through would send 4
        // and go on with an emptied function.
        return;
    }
    applyPinState(value, followUp);
}

void RdpDispatcherVexo55::applyPinState(uint8_t value, const std::function<void()>& followUp) {
    // Stored even when the indicators are disabled, so that informHeadUnitOfSimId and the check
    // for PIN entry can rely on it.
    m_pinState = value;
    updateIndicator(kPinStateIndicator, value);
    if (value == kPinOk) {
        setSimIdWithBtAddressLinkage();
    }
    if (followUp) {
        followUp();
    }
}

void RdpDispatcherVexo55::setSimIdWithBtAddressLinkage() {
    const RdpParam::ConnType type = m_connectionManager.getRconConnectionType();
    std::string address;
    // In these two modes the SIM is linked with the address of the connected device. With the own
    // SIM beside a phone, the address is derived from the SIM's identity instead. For other
    // connection types it stays empty.
    if (type == RdpParam::nadOnly || type == RdpParam::phoneAndNadRemoteSim) {
        address = m_connectionManager.getDeviceAddress().toString();
    } else if (type == RdpParam::phoneAndNadLocalSim) {
        bt::BtAddress pool;
        if (!m_localSimId.empty() && pool.setFromSimId(m_localSimId)) {
            address = pool.toString();
        } else {
            LOG("no local sim id");
        }
    } else {
        LOG("linkage not allowed");
    }
    LOG("addr[%s] conntype[%d]", address.c_str(), static_cast<int>(type));
    // An empty address is how the branches above say that there is nothing to link.
    if (!address.empty()) {
        requestSimIdWithBtAddressLinkage(address, [](bool) {});
    }
}

// Every paired phone loses its link with a SIM.
void RdpDispatcherVexo55::removeSimLinkage() {
    if (!allowed(kPhoneBit)) {
        LOG("phone service not allowed");
        return;
    }
    LOG("remove SIM linkage on whole paired devices list");
    m_phoneAdapter.proxy()->setDeviceLinkedSimId(
        bt::BtAddress().toString(), "",
        reply<util::Status>("removeSimLinkage", [](const util::Status& status) {
            LOG_IN("removeSimLinkage", "setDeviceLinkedSimId[%s]", util::toString(status));
        }));
}

// The modem's answer to the presence question asked after the handshake.
void RdpDispatcherVexo55::onInitSimPresence(nad::SimPresence presence) {
    // Ends the identity phase at once if no SIM is inserted or its identity is already known.
    // Otherwise the phase stays open until onSimIdReady or the timer ends it.
    m_localSimPresence = presence;
    m_connectionManager.setLocalSimPresence(presence);
    if (presence == nad::SimPresence::yes && m_localSimId.empty()) {
        LOG("local SIM id unknown - wait");
        m_simIdInitTimer.start(kSimIdInitSeconds, [this](bool expired) { onSimIdInitTimer(expired); });
        return;
    }
    // Taken before the flag is set: onPhaseEnded must run only if this call is the one that ended
    // the phase, not when it was over already.
    const bool ended = !m_simIdPhaseDone;
    m_simIdPhaseDone = true;
    if (presence != nad::SimPresence::yes) {
        LOG("sim refreshed - local SIM not inserted");
        removeSimLinkage();
    } else {
        LOG("sim refreshed - local SIM id already known");
    }
    if (ended) {
        onPhaseEnded();
    }
}

void RdpDispatcherVexo55::onSimIdInitTimer(bool expired) {
    // Only a real expiry ends the phase; a call with false changes nothing.
    if (expired) {
        endSimIdPhaseWithoutIdentity();
    }
}

void RdpDispatcherVexo55::endSimIdPhaseWithoutIdentity() {
    // Only the connection manager gets "0". m_localSimId stays empty, so the SIM state indicator
    // and the contact-source setting still treat the identity as missing.
    m_connectionManager.setLocalSimId("0");
    m_simIdPhaseDone = true;
    considerAutoConnectStart(true);
}

void RdpDispatcherVexo55::onSimIdReady(const std::string& identity, bool isRemote) {
    // A phone's SIM must not overwrite the identity of the own one, so this comes before any
    // member is changed.
    if (isRemote) {
        LOG("not for local SIM id[%s] - ignored", m_localSimId.c_str());
        return;
    }
    // An identity implies an inserted SIM, so the presence is corrected here as well. The members
    // are set first because the steps below read them.
    m_localSimPresence = nad::SimPresence::yes;
    m_localSimId = identity;
    m_connectionManager.setLocalSimPresence(m_localSimPresence);
    m_connectionManager.setLocalSimId(identity);
    LOG("local SIM id[%s]", identity.c_str());
    // An inserted SIM that waits for its identity goes on at once; so does the phase after the
    // handshake that waits for it. An empty identity is none: that phase ends as at the wait's
    // expiry.
    const bool insertedWaiting = m_simIdSysTimer.isActive();
    // Both timers are asked before they are stopped below; afterwards it could no longer be told
    // who was waiting.
    const bool phaseWaiting = m_simIdInitTimer.isActive();
    m_simIdInitTimer.stop();
    m_simIdSysTimer.stop();
    if (phaseWaiting && identity.empty()) {
        endSimIdPhaseWithoutIdentity();
    } else if (phaseWaiting) {
        m_simIdPhaseDone = true;
    }
    if (insertedWaiting) {
        continueSimInserted();
        return;
    }
    informHeadUnitOfSimId(identity);
    // An empty identity is excluded because endSimIdPhaseWithoutIdentity has already closed the
    // phase above. The head unit is told about the SIM before the phase ends.
    if (phaseWaiting && !identity.empty()) {
        onPhaseEnded();
    }
}

void RdpDispatcherVexo55::informHeadUnitOfSimId(const std::string& identity) {
    // The head unit is told only after the handshake, with indicators enabled, with a real
    // identity and while no simPresence event is set.
    if (!m_rdpInitialized || !m_indicatorsEnabled || m_systemEvents.isSet(SysEventId::simPresence) ||
        identity.empty()) {
        return;
    }
    if (m_connectionManager.getDeviceConnectionState() != util::ConnectionState::disconnected &&
        m_connectionManager.isSapInvolved()) {
        LOG("no conditions to inform HU");
        return;
    }
    LOG("SIM available now - inform HU");
    sendSimStateIndicator();
    // A state of 1 is sent again here, while 4 means that the modem has not reported one yet;
    // onSimStateChanged sends it once it is known.
    if (m_connectionManager.isHandsFreeConnected() && m_pinState < kPinNotApplicable) {
        updateIndicator(kPinStateIndicator, m_pinState);
    } else {
        LOG("PIN state not ready yet - wait");
    }
}

void RdpDispatcherVexo55::onLocalSimPresenceChanged(nad::SimPresence presence) {
    // Placed before the comparison below, so that a remembered identity is cleared even if the
    // presence already reads no. Removing the linkage keeps the phones from staying tied to a SIM
    // that is gone.
    if (presence == nad::SimPresence::no && !m_localSimId.empty()) {
        LOG("local SIM id cleared");
        m_localSimId.clear();
        m_connectionManager.setLocalSimId("");
        m_simIdInitTimer.stop();
        m_simIdSysTimer.stop();
        removeSimLinkage();
    }
    // A repeated report ends here; onNewLocalSim has to work around this.
    if (presence == m_localSimPresence) {
        return;
    }
    LOG("SIM state changed - SIM inserted[%s]", nad::toString(presence));
    m_localSimPresence = presence;
    m_connectionManager.setLocalSimPresence(presence);
    // While the modem uses a phone's SIM, the PIN state is that SIM's.
    if (m_connectionManager.rconConnectionType() != RdpParam::phoneAndNadRemoteSim) {
        // Only stored, not sent. The reset lets the next report through: if the old SIM and the
        // new one both need a PIN, the new 1 differs from 4 and onSimStateChanged sends it,
        // whereas 1 after 1 would be dropped.
        m_pinState = kPinNotApplicable;
        LOG("PIN state [not applicable]");
    }
    if (m_systemEvents.isSet(SysEventId::huConnectionRequest)) {
        const bt::BtAddress& device = m_systemEvents.huConnectionDevice();
        LOG("awaiting hu connection [%s] removed", device.toString().c_str());
        // The failure is reported only if the awaited device is not the current one.
        if (device != m_connectionManager.getDeviceAddress()) {
            LOG("awaiting hu conn cancelled before execution");
            respondent().sendUnsolicitedRespRemotelyConnectFailed();
        }
    }
    // The event's data first, then its processing.
    m_systemEvents.setSimPresence(presence);
    processSystemEvents(SysEventId::simPresence);
    // Only a removal is reported at once. After an insertion the identity is usually still
    // awaited, and the indicator would show no own SIM; onSimIdReady takes care of that case.
    if (presence == nad::SimPresence::no) {
        sendSimStateIndicator();
    }
}

void RdpDispatcherVexo55::onNewLocalSim() {
    if (m_localSimPresence != nad::SimPresence::yes) {
        LOG("local SIM not present - ignore");
        return;
    }
    LOG("local SIM already present - simulate [no - yes] operation");
    // A second yes alone would be dropped as unchanged. The simulated no clears the old identity,
    // its linkage and, unless a phone's SIM is in use, the PIN state; the yes after it then runs
    // as a normal insertion.
    onLocalSimPresenceChanged(nad::SimPresence::no);
    onLocalSimPresenceChanged(nad::SimPresence::yes);
}

void RdpDispatcherVexo55::onSimStateChanged(nad::SimState state) {
    const RdpParam::ConnType type = m_connectionManager.getRconConnectionType();
    if (type == RdpParam::phoneOnly || type == RdpParam::noHandsFree) {
        LOG("no connection - PIN state not applicable");
    } else {
        const uint8_t pin = toPinState(state);
        if (pin == kPinNotApplicable) {
            LOG("PIN state ind [%d] not allowed - wait for other state", pin);
        } else {
            LOG("PIN state ind [%d]", pin);
            // A repeated state is not sent again, and the steps for an accepted PIN run only on
            // the change to 0.
            if (pin != m_pinState) {
                m_pinState = pin;
                updateIndicator(kPinStateIndicator, pin);
                if (pin == kPinOk) {
                    setSimIdWithBtAddressLinkage();
                    // Once the PIN is accepted, the call lists, phone book and messages are
                    // announced as ready too.
                    sendCallListsReadinessIndicator(true);
                    sendPhoneBookReadinessIndicator(true);
                    sendMessagesReadinessIndicator(true);
                }
            }
        }
    }
    // The phone dropped when the modem asked for the PIN again comes back.
    if (m_pinReenterTimer.isActive()) {
        // Any report from the SIM ends this wait, whatever its state and even if the connection
        // type made the PIN state irrelevant above. The reconnection then runs like a request from
        // the head unit for the remembered address.
        m_pinReenterTimer.stop();
        LOG("PinReenter timer active - connect to last connected device: %s",
            m_pinReenterAddress.toRawString().c_str());
        m_systemEvents.setHuConnectionRequest(m_pinReenterAddress);
        processSystemEvents(SysEventId::huConnectionRequest);
    }
}

// The PIN itself is never logged; it must be 4 to 8 digits, as it goes into an AT command.
void RdpDispatcherVexo55::onRdpCmdEventRemotePinEntry(const util::ParcelCollection& parcels) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        respondent().sendInstantRespError();
        return;
    }
    const std::string& pin = parcels.get<std::string>("Pin");
    LOG("SIM pin[****] size[%u]", static_cast<unsigned>(pin.size()));
    // The format is checked before the need for a PIN, so malformed text does not reach the modem.
    // Both refusals give the same rerrOther; only the log tells them apart.
    if (!isPinText(pin)) {
        LOG("SIM pin refused - 4 to 8 digits expected");
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
    } else if (allowed(kNadBit) && m_pinState == kPinRequired) {
        // The modem gets a PIN only in state 1. In state 2 or 3 the entry is refused here and does
        // not use up an attempt.
        m_nadAdapter.proxy()->enterSimPin(
            pin, reply<bool>("onRdpCmdEventRemotePinEntry", [](const bool& result) {
                LOG_IN("onRdpCmdEventRemotePinEntry", "enter PIN result[%d]", result);
            }));
        // OK means that the PIN was passed on, not that it was right. The modem's result is only
        // logged; a changed state reaches the head unit through onSimStateChanged.
        respondent().sendInstantRespOk();
    } else {
        LOG("no PIN required");
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
    }
}

void RdpDispatcherVexo55::onRdpCmdEventRemotePukEntry(const util::ParcelCollection&) {
    LOG("not supported");
    respondent().sendInstantRespError();
}

// Remote setting useSap: enabling it first removes the phone's SIM linkage.
void RdpDispatcherVexo55::onSettingUseSap(const RdpRemoteSetting& setting) {
    if (setting.value >= 2) {
        respondent().sendInstantRespRerr(RdpRespondent::rerrValueOutOfRange);
        return;
    }
    const bt::BtAddress address = setting.bdAddr;
    if (setting.value == 0) {
        // Switching SIM access off leaves the linkage alone, so no call to the phone adapter is
        // needed first.
        storeUseSap(address, false);
    } else if (!allowed(kPhoneBit)) {
        LOG("phone service not allowed");
        storeUseSap(address, true);
    } else {
        m_phoneAdapter.proxy()->setDeviceLinkedSimId(
            address.toString(), "",
            reply<util::Status>("onSettingUseSap", [this, address](const util::Status& status) {
                LOG_IN("onSettingUseSap", "setDeviceLinkedSimId[%s]: SIM linkage removed - SAP enabled",
                       util::toString(status));
                // Stored from the reply, so that SIM access is not switched on before the phone
                // adapter has answered about the linkage.
                storeUseSap(address, true);
            }));
    }
}

// Stores the setting and answers the command from the agent's callback. onSettingUseSap must not
// answer on the paths that lead here.
void RdpDispatcherVexo55::storeUseSap(const bt::BtAddress& address, bool enable) {
    (void)m_deviceSettingAgent.setSetting(
        address, rdp::DeviceSetting::useSap, enable ? 1 : 0,
        m_link.bind(m_link.sessionTag(), "setting answer", [this, address, enable](util::Status status) {
            unlessBusy([&] {
                if (status != util::Status::success) {
                    respondent().sendInstantRespRerr(status == util::Status::deviceNotFound
                                                         ? RdpRespondent::rerrDeviceNotFound
                                                         : RdpRespondent::rerrOperationFailed);
                    return;
                }
                respondent().sendInstantRespOk();
                // As with the SIM linkage, only the phone connected hands-free at this moment is
                // affected right away; for others the stored value is enough. The OK has already
                // gone out before the event is processed.
                if (address == m_connectionManager.getDeviceAddress() &&
                    m_connectionManager.isHandsFreeConnected()) {
                    m_systemEvents.setSapEnabling(enable, address);
                    processSystemEvents(SysEventId::sapEnabling);
                } else {
                    LOG_IN("storeUseSap", "phone not connected - no reconnection");
                }
            });
        }));
}
