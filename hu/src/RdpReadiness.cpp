// The RDP dispatcher's indicator values, the readiness of the user data the head unit
// downloads (+RUDL) and the reaction to a change of the privacy mode.
#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"

namespace {

// Sent in place of m_pinState while no hands-free device is connected, and in the first report of
// the reload workaround.
constexpr uint8_t kPinUnknown = 4;
// Seconds between the simulated disconnection sent on a privacy change and the call of
// onPrivacyReconnectionTimer.
constexpr int kPrivacyChangeSeconds = 1;
// Indexed directly by the area value, so the order must follow RdpParam::UserDataArea. The names
// reach only the log; the protocol names are in RdpRespondent.
const char* const kAreaNames[] = {"calllist", "phonebook", "messages"};

}  // namespace

// Reports the four indicators in the order SIM state, PIN state, a constant 1, privacy mode, then
// the readiness of the three data areas, and finally starts the auto-connect if asked to.
void RdpDispatcherVexo55::sendIndicators(uint8_t simState, bool autoConnect) {
    const uint8_t pin = m_connectionManager.isHandsFreeConnected() ? m_pinState : kPinUnknown;
    LOG("SIM state[%d], PIN state[%d]", simState, pin);
    // SIM states 1 and 3 take the workaround branch: the full report first claims SIM 0 and PIN
    // unknown, and two updates then bring the real values, so the head unit sees a change. With
    // simState 1, PIN 0 and privacy off it gets "+RIND: 0,4,1,0" with OK, then "+RIEV: 1,1" and
    // "+RIEV: 2,0".
    if (simState != 1 && simState != 3) {
        respondent().sendInstantRespReportIndicators({simState, pin, 1, m_privacyMode}, true);
    } else {
        LOG("Workaround - to force HU to reload devices list");
        respondent().sendInstantRespReportIndicators({0, kPinUnknown, 1, m_privacyMode}, true);
        respondent().sendUnsolicitedRespIndicatorUpdate(1, simState);
        respondent().sendUnsolicitedRespIndicatorUpdate(2, pin);
    }
    // Must be set before the three calls below, because notifyUserData drops everything while it
    // is false.
    m_indicatorsEnabled = true;
    sendCallListsReadinessIndicator(false);
    sendPhoneBookReadinessIndicator(false);
    sendMessagesReadinessIndicator(false);
    if (!autoConnect) {
        return;
    }
    // In any state but disconnected no auto-connect is started here; the flag records that a
    // connection was already there or under way.
    if (m_connectionManager.getDeviceConnectionState() != util::ConnectionState::disconnected) {
        m_connectedBeforeInit = true;
        LOG("No disconnected state - auto-connect postponed");
    } else {
        (void)startAutoConnect(m_allowedModes, bt::BtAddress(), false, false);
    }
}

// Returns a reference to the member flag, so callers both test and set it through this one
// mapping. An area other than call lists and phonebook falls to the messages flag.
bool& RdpDispatcherVexo55::readySent(RdpParam::UserDataArea area) {
    switch (area) {
        case RdpParam::calllistsArea:
            return m_callListsReadySent;
        case RdpParam::phonebookArea:
            return m_phonebookReadySent;
        default:
            return m_messagesReadySent;
    }
}

// One +RUDL notification, without a final result; only while the head unit reads indicators.
void RdpDispatcherVexo55::notifyUserData(
    std::vector<std::pair<RdpParam::UserDataArea, RdpParam::UserDataDlStatus>> states) {
    if (!m_indicatorsEnabled) {
        LOG("indicators disabled");
        return;
    }
    respondent().sendInstantRespReportUserDataDlStatus(states, false);
}

// With onlyIfReady false the area is reported whatever its state, as 0 or 1; with true, nothing
// goes out until it is ready. Without a hands-free connection both forms stay silent.
void RdpDispatcherVexo55::sendReadinessIndicator(RdpParam::UserDataArea area, bool onlyIfReady) {
    if (!m_connectionManager.isHandsFreeConnected()) {
        LOG("no device connected");
        return;
    }
    // A PIN state other than 0 overrides the routers: the area counts as not ready even if its
    // data is already loaded, and its flag stays untouched.
    if (m_pinState != 0) {
        LOG("SIM PIN not OK yet - %s not ready", kAreaNames[area]);
        if (!onlyIfReady) {
            notifyUserData({{area, 0}});
        }
        return;
    }
    bool ready = false;
    switch (area) {
        case RdpParam::calllistsArea:
            ready = m_pbapRouter.areCalllistsReady();
            break;
        case RdpParam::phonebookArea:
            ready = m_pbapRouter.isPhonebookReady();
            break;
        default:
            ready = m_mapRouter.isReady();
            break;
    }
    if (!onlyIfReady || ready) {
        notifyUserData({{area, ready ? 1 : 0}});
    }
    if (ready) {
        // Only set here, never cleared: a report of 0 leaves an earlier true in place.
        readySent(area) = true;
        if (area == RdpParam::phonebookArea) {
            LOG("m_isPhonebookReadySent set to true");
        }
    }
}

void RdpDispatcherVexo55::sendCallListsReadinessIndicator(bool onlyIfReady) {
    sendReadinessIndicator(RdpParam::calllistsArea, onlyIfReady);
}

void RdpDispatcherVexo55::sendPhoneBookReadinessIndicator(bool onlyIfReady) {
    sendReadinessIndicator(RdpParam::phonebookArea, onlyIfReady);
}

void RdpDispatcherVexo55::sendMessagesReadinessIndicator(bool onlyIfReady) {
    sendReadinessIndicator(RdpParam::messagesArea, onlyIfReady);
}

// Passes false so that an area that is not ready is answered with 0 instead of being left out.
// Each area goes out as a text of its own.
void RdpDispatcherVexo55::onRdpCmdEventReportUserDataDlStatus(const util::ParcelCollection&) {
    sendCallListsReadinessIndicator(false);
    sendPhoneBookReadinessIndicator(false);
    sendMessagesReadinessIndicator(false);
}

// Common path of the three router events. Call lists and messages are announced only while their
// flag is false, the phonebook on each event that gets past the PIN check.
void RdpDispatcherVexo55::onRouterReady(RdpParam::UserDataArea area, bool status) {
    LOG("ready[%d]", status);
    if (!m_connectionManager.isHandsFreeConnected()) {
        LOG("no connection to device");
        return;
    }
    // The PIN state holds notifications back only when allowed(kNadBit) is true; otherwise a
    // non-zero m_pinState is ignored here.
    const bool pinPending = allowed(kNadBit) && m_pinState != 0;
    if (pinPending) {
        LOG("SIM PIN state not OK yet - wait");
        if (area == RdpParam::calllistsArea) {
            return;
        }
    } else if (area == RdpParam::phonebookArea) {
        m_phonebookReadySent = true;
        LOG("m_isPhonebookReadySent true");
        if (m_indicatorsEnabled) {
            LOG("m_indicatorsEnabled true");
        }
        notifyUserData({{area, 1}});
    } else if (!readySent(area)) {
        readySent(area) = true;
        notifyUserData({{area, 1}});
    }
    if (area != RdpParam::calllistsArea) {
        considerSniffMode();
    }
}

void RdpDispatcherVexo55::onPbapRouterCalllistsReadyEvent(bool status) {
    onRouterReady(RdpParam::calllistsArea, status);
}

void RdpDispatcherVexo55::onPbapRouterPhonebookReadyEvent(bool status) {
    onRouterReady(RdpParam::phonebookArea, status);
}

void RdpDispatcherVexo55::onMapRouterReadyEvent(bool status) {
    onRouterReady(RdpParam::messagesArea, status);
}

// Acts only for the phoneAndNadRemoteSim connection type and once all three flags are set, so code
// that sets flags calls it afterwards to test the whole condition again.
void RdpDispatcherVexo55::considerSniffMode() {
    if (m_connectionManager.getRconConnectionType() == RdpParam::phoneAndNadRemoteSim &&
        m_callListsReadySent && m_phonebookReadySent && m_messagesReadySent) {
        LOG("RUDL notifications sent (SAP) - allow for sniff mode");
        m_connectionManager.allowForSniffMode();
    }
}

// A connected router reports its real state, and only if ready. For a router without connection a
// substitute is sent, but only once the device itself is connected. The substitutes also set the
// flags, so a phone lacking one service can still meet the condition in considerSniffMode.
void RdpDispatcherVexo55::considerUrdlNotifications() {
    const bool connected = m_connectionManager.getDeviceConnectionState() == util::ConnectionState::connected;
    if (m_pbapRouter.isConnected()) {
        sendCallListsReadinessIndicator(true);
        sendPhoneBookReadinessIndicator(true);
    } else if (connected) {
        sendSubstituteReadiness(RdpParam::calllistsArea);
        sendSubstituteReadiness(RdpParam::phonebookArea);
    }
    if (m_mapRouter.isConnected()) {
        sendMessagesReadinessIndicator(true);
    } else if (connected) {
        sendSubstituteReadiness(RdpParam::messagesArea);
    }
    considerSniffMode();
}

// "Available" for a service the phone does not offer, once per connection.
void RdpDispatcherVexo55::sendSubstituteReadiness(RdpParam::UserDataArea area) {
    // A reference to the member: setting it below is what makes the next call for this area return
    // early.
    bool& sent = readySent(area);
    if (sent) {
        return;
    }
    sent = true;
    LOG("%s not connected - send fake [%s available] event", area == RdpParam::messagesArea ? "MAP" : "PBAP",
        area == RdpParam::calllistsArea ? "callists" : kAreaNames[area]);
    notifyUserData({{area, 1}});
}

// All three areas share one call and thus one text. The sent flags are left as they are.
void RdpDispatcherVexo55::notifyUserDataUnavailable() {
    notifyUserData({{RdpParam::calllistsArea, 0}, {RdpParam::phonebookArea, 0}, {RdpParam::messagesArea, 0}});
}

// Repeats "ready" for the areas whose flag is set; an area never flagged is not mentioned.
void RdpDispatcherVexo55::resendReadinessNotifications() {
    if (!m_indicatorsEnabled) {
        LOG("indicators disabled");
        return;
    }
    bool reloading = false;
    if (m_callListsReadySent) {
        // When a reload starts, nothing is repeated for call lists and phonebook. Their flags are
        // cleared instead, which lets the router's next call-list event pass the flag test in
        // onRouterReady.
        if (m_pbapRouter.reloadCalllists()) {
            m_callListsReadySent = false;
            m_phonebookReadySent = false;
            reloading = true;
        } else {
            LOG("resend calllists ready notification");
            notifyUserData({{RdpParam::calllistsArea, 1}});
        }
    }
    if (!reloading && m_phonebookReadySent) {
        LOG("resend phonebook ready notification");
        notifyUserData({{RdpParam::phonebookArea, 1}});
    }
    if (m_messagesReadySent) {
        LOG("resend messages ready notification");
        notifyUserData({{RdpParam::messagesArea, 1}});
    }
}

void RdpDispatcherVexo55::onPrivacyModeChangedEvent(bool mode) {
    LOG("privacy mode changed[%d]", mode);
    m_privacyMode = mode;
    if (m_indicatorsEnabled) {
        // Index 4 is the place of the privacy mode in the list sent by sendIndicators, counted
        // from 1.
        respondent().sendUnsolicitedRespIndicatorUpdate(4, mode ? 1 : 0);
    }
    // The simulated disconnection needs a connected device, PIN state 0 and a connection the head
    // unit has already been told about; otherwise there is nothing for it to drop.
    if (m_connectionManager.isHandsFreeConnected() && m_pinState == 0 && m_deviceConnectedNotified) {
        LOG("fake disconnection notification to HU");
        respondent().sendUnsolicitedRespRemotelyConnectMobileDisconnected();
        notifyUserDataUnavailable();
        // Started after the disconnection and the three "0" states are sent, so those precede
        // whatever the callback does. The callback captures this, so the timer must not fire once
        // the dispatcher is gone.
        m_privacyChangeTimer.start(kPrivacyChangeSeconds,
                                   [this](bool expired) { onPrivacyReconnectionTimer(expired); });
    } else {
        LOG("no device connected/no pin OK - no fake reconnection notification to HU");
    }
}
