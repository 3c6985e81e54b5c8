// The phone connection for the head unit: AT+RCON= (connect, disconnect), the connecting
// notifications and connection reports (+RCON), and the connection manager's notifications.
#include <algorithm>

#include "hu/src/HfRouter.h"
#include "hu/src/HuParams.h"
#include "hu/src/MapRouter.h"
#include "hu/src/PbapRouter.h"
#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"
#include "util/TextConversion.h"

namespace {

// Counted in characters and applied before a name is turned into hex, so it does not limit the
// length of the converted text.
constexpr std::size_t kMaxNameChars = 64;
// These four values are Bluetooth HCI error codes and are compared with the errCode of the
// connection reports.
constexpr uint8_t kAuthenticationFailure = 5;
constexpr uint8_t kKeyMissing = 6;
constexpr uint8_t kConnectionTimeout = 8;
constexpr uint8_t kRemoteUserTerminated = 19;
constexpr const char* kSimCardName = "SIM Card";
constexpr const char* kZeroAddress = "00:00:00:00:00:00";
// Used for the automatic reconnect after a lost link; a connection the head unit asks for starts
// with kPhoneAndNad instead.
const auto kPhoneOnly = static_cast<util::ConnectionMode>(1);
const auto kPhoneAndNad = static_cast<util::ConnectionMode>(3);

// For the log line in onDeviceConnecting() alone; noHandsFree, the state before any notification,
// reads "Unknown" there.
const char* lastTypeName(RdpParam::ConnType type) {
    switch (type) {
        case RdpParam::simOnlyPreparing:
            return "SimOnlyPreparing";
        case RdpParam::preparing:
            return "Preparing";
        default:
            return "Unknown";
    }
}

// Both codes lead to a key-missing notification, whether they come with a failed connection or
// with a disconnection.
bool isAuthorizationFailure(uint8_t errCode) {
    return errCode == kAuthenticationFailure || errCode == kKeyMissing;
}

}  // namespace

// The name of a listed device as the head unit gets it: at most 64 characters, in the selected
// character set; "SIM Card" for the own SIM.
std::string RdpDispatcherVexo55::nameForHu(const bt::BtAddress& address, RdpParam::ConnType type) {
    std::string name;
    if (type == RdpParam::nadOnly) {
        name = kSimCardName;
    } else {
        const auto it = std::find_if(m_remoteDevices.begin(), m_remoteDevices.end(),
                                     [&](const bt::RemoteDevice& d) { return d.address == address; });
        // An address that is not in the list leaves the name empty, and the caller sends it that
        // way.
        if (it != m_remoteDevices.end()) {
            // Whether something was cut is seen from the byte sizes before and after: 40 two-byte
            // letters are 80 bytes but stay whole, as they are fewer than 64 characters.
            name = util::cutUtf8(it->name, kMaxNameChars);
            if (name.empty()) {
                LOG("name unknown");
            } else if (name.size() < it->name.size()) {
                LOG("name size[%d] is too long - cut to 64 characters", static_cast<int>(it->name.size()));
            }
        }
    }
    return m_charset == 1 ? util::toHexString(util::utf8ToUcs2(name)) : name;
}

// A completion without result: only a transport error matters, and it ends the program.
tarn::armi::Completion<> RdpDispatcherVexo55::replyDone(const char* function) {
    // The completion may run after the dispatcher is gone, so it holds a weak reference and does
    // not capture this; once that has expired, an error is ignored. The function pointer is kept
    // as it is, so callers must pass text that outlives the call, such as a literal.
    std::weak_ptr<int> alive = m_alive;
    return [alive, function](const tarn::armi::ErrorCode& ec) {
        if (!alive.expired() && ec) {
            OSW_debugOut(0, "RdpDispatcherVexo55::%s() i/o error: %s", function, ec.message().c_str());
            throw std::runtime_error(std::string("i/o error: ") + ec.message());
        }
    };
}

// Returns to the "nothing announced yet" state that onDeviceConnecting() starts from. Connection
// and disconnection reports both call this, so the next attempt is announced afresh even for the
// same address.
void RdpDispatcherVexo55::resetLastConnecting() {
    m_lastConnecting = bt::BtAddress();
    m_lastConnType = RdpParam::noHandsFree;
}

// Filters the request before connectRequestedDevice() acts on it. Each refusal is answered with an
// error, except before RDP is initialized, when the method returns without a response.
void RdpDispatcherVexo55::onRdpCmdEventRemotelyConnect(const util::ParcelCollection& parcels) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    // A new connection request withdraws an earlier disconnect request, even if a later check
    // refuses it. While set, the flag holds back the reconnects in onDeviceDisconnected().
    m_hfDisconnectRequested = false;
    if (m_search.running()) {
        LOG("not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrNotAllowed);
        return;
    }
    const auto address = parcels.get<bt::BtAddress>("BtAddress");
    if (address.isZero()) {
        LOG("wrong addr[%s]", address.toString().c_str());
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
        return;
    }
    // A pool address stands for the own SIM and not for a phone. It therefore passes without the
    // phone bit but needs the NAD bit and an inserted SIM further down, while a phone address goes
    // straight on to the connection.
    const bool pool = address.isTarnPoolAddress();
    if (!allowed(kPhoneBit) && !pool) {
        LOG("unexpected addr[%s] - NAD only", address.toString().c_str());
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
        return;
    }
    if (!pool) {
        connectRequestedDevice(address);
        return;
    }
    if (!allowed(kNadBit)) {
        LOG("unexpected addr[%s] - phone only", address.toString().c_str());
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
        return;
    }
    LOG("SIM device address");
    if (m_localSimPresence != nad::SimPresence::yes) {
        LOG("local SIM not inserted");
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
        return;
    }
    // The linkage is removed through the phone adapter, so without the phone service that step is
    // left out and the connection starts at once.
    if (!allowed(kPhoneBit)) {
        LOG("phone service not allowed");
        connectRequestedDevice(address);
        return;
    }
    LOG("remove SIM linkage on whole paired devices list");
    // The connection goes on from the reply, so the linkages are dealt with before it starts. The
    // status is just logged: a failed removal does not stop the connection. The address is
    // captured by value because this method has returned by then.
    m_phoneAdapter.proxy()->setDeviceLinkedSimId(
        kZeroAddress, "",
        reply<util::Status>("onRdpCmdEventRemotelyConnect", [this, address](const util::Status& status) {
            OSW_debugOut(0, "RdpDispatcherVexo55::%s() setDeviceLinkedSimId[%s]",
                         "onRdpCmdEventRemotelyConnect", util::toString(status));
            connectRequestedDevice(address);
        }));
}

// Ends in one of three ways: it starts the connection directly, confirms a request that is already
// being served, or leaves it to the system events. With phone A connected and B requested, the
// state is neither disconnected nor connecting, so B is stored as a huConnectionRequest and
// processed from there.
void RdpDispatcherVexo55::connectRequestedDevice(const bt::BtAddress& address) {
    LOG("HU connect device[%s]", address.toString().c_str());
    const util::ConnectionState state = m_connectionManager.getDeviceConnectionState();
    // True during the attempt alone: a device that is already connected under this address does
    // not count and goes the system event way.
    const bool connectingThis =
        state == util::ConnectionState::connecting && m_connectionManager.getDeviceAddress() == address;
    if (!m_connectionManager.isAutoConnectActive()) {
        if (state == util::ConnectionState::disconnected && !m_legacyPairingTimer.isActive()) {
            // A direct start replaces whatever was still waiting, so old events cannot act on the
            // new connection.
            m_systemEvents.clear();
            // An immediate failure is the one result answered with an error. After any other
            // status the outcome reaches the head unit later, through the connection reports.
            if (m_connectionManager.startAutoConnect(kPhoneAndNad, address, false, true, true) ==
                util::Status::failed) {
                respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
            } else {
                respondent().sendInstantRespOk();
            }
            return;
        }
        if (connectingThis) {
            LOG("connection to already connecting address");
            respondent().sendInstantRespOk();
            return;
        }
        // A legacy pairing with another address falls through to the system events instead.
        if (m_legacyPairingTimer.isActive() && m_legacyPairingAddress == address) {
            LOG("legacy pairing to the same address active");
            respondent().sendInstantRespOk();
            return;
        }
        LOG("other device connected or connection is progress - process as system event");
    } else if (!connectingThis) {
        LOG("auto-connect active - process as system event");
    } else if (m_connectionManager.notifyTopDeviceFailure()) {
        LOG("auto-connect active - connection to already connecting address");
        respondent().sendInstantRespOk();
        return;
    } else {
        LOG("auto-connect active - process as system event, full RCON events");
    }
    // The answer goes out before the processing, so that notifications caused by it cannot
    // overtake the response to the command.
    respondent().sendInstantRespOk();
    m_systemEvents.setHuConnectionRequest(address);
    processSystemEvents(SysEventId::huConnectionRequest);
}

void RdpDispatcherVexo55::onRdpCmdEventRemotelyDisconnect(const util::ParcelCollection&) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    // Having nothing to disconnect counts as success, and m_hfDisconnectRequested stays untouched.
    if (m_connectionManager.getDeviceConnectionState() == util::ConnectionState::disconnected) {
        LOG("no connection");
        respondent().sendInstantRespOk();
        return;
    }
    // Set before the disconnection starts, so that onDeviceDisconnected() finds it and does not
    // reconnect the phone. Auto-connect is stopped first for the same reason: it could otherwise
    // bring the link back.
    m_hfDisconnectRequested = true;
    (void)m_connectionManager.stopAutoConnect();
    const util::Status status = m_connectionManager.disconnectDevice(true);
    LOG("disconnectDevice [%s]", util::toString(status));
    // Pending and in progress count as accepted, since the end of the link is reported separately.
    if (status == util::Status::success || status == util::Status::pending ||
        status == util::Status::inProgress) {
        respondent().sendInstantRespOk();
    } else {
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
    }
}

// The way in for auto-connects that the dispatcher starts itself. It ends a legacy pairing first,
// and does so even if a running inquiry then makes it return failed.
util::Status RdpDispatcherVexo55::startAutoConnect(util::ConnectionMode mode, const bt::BtAddress& address,
                                                   bool singleDevice, bool headUnitRequest) {
    m_hfDisconnectRequested = false;
    if (m_legacyPairingTimer.isActive()) {
        LOG("auto-connect started while legacy pairing active - terminate legacy pairing");
        finishLegacyPairingWithFailure();
    }
    if (m_search.running()) {
        LOG("inquiry active - auto-connect not allowed");
        return util::Status::failed;
    }
    return m_connectionManager.startAutoConnect(mode, address, singleDevice, headUnitRequest, false);
}

// Tells the head unit about a connection attempt only when there is something new. Take a SIM
// attempt, a search, then phone A found twice: this sends SimOnlyPreparing, Preparing with
// "Searching", Preparing with A, and nothing for the repeat. The last type and address sent are
// the memory for this.
void RdpDispatcherVexo55::onDeviceConnecting(const bt::BtAddress& address, bool simCard, bool deviceFound) {
    LOG("last [type[%s], address[%s]], current [addr[%s], simCard[%d], deviceFound[%d]]",
        lastTypeName(m_lastConnType), m_lastConnecting.toString().c_str(), address.toString().c_str(),
        simCard, deviceFound);
    switch (m_lastConnType) {
        case RdpParam::noHandsFree:
            // Without an announced type the remembered address has to be zero; if it is not,
            // nothing is sent.
            if (!m_lastConnecting.isZero()) {
                LOG("Inconsistency: type unknown while no zero address");
            } else if (simCard) {
                sendSimOnlyNotification();
            } else {
                sendPreparingNotification(address, deviceFound);
            }
            break;
        case RdpParam::simOnlyPreparing:
            if (simCard) {
                LOG("SimOnlyPreparing notification already sent");
            } else {
                sendPreparingNotification(address, deviceFound);
            }
            break;
        case RdpParam::preparing:
            if (simCard) {
                sendSimOnlyNotification();
            } else if (deviceFound) {
                // After a Preparing notification, a report without a found device stays silent, so
                // a phone name already shown is not replaced by "Searching".
                if (m_lastConnecting == address) {
                    LOG("Preparing notification already sent");
                } else {
                    sendPreparingNotification(address, true);
                }
            }
            break;
        default:
            break;
    }
}

void RdpDispatcherVexo55::sendSimOnlyNotification() {
    m_lastConnType = RdpParam::simOnlyPreparing;
    // The remembered address stays zero although the record carries one made from a SIM id; for
    // the SIM, the type alone tells a repeat.
    m_lastConnecting = bt::BtAddress();
    bt::BtAddress sim;
    (void)sim.setFromSimId("000000");
    RdpConnStatus record;
    record.connType = RdpParam::simOnlyPreparing;
    record.setBdAddr(sim.toString());
    record.setBtName(m_charset == 1 ? util::toHexString(util::utf8ToUcs2(kSimCardName)) : kSimCardName);
    // The success response also carries the preparing states; connType is what sets them apart
    // from a real connection.
    respondent().sendUnsolicitedRespRemotelyConnectSuccess(record);
    LOG("SimOnlyPreparing notification");
}

void RdpDispatcherVexo55::sendPreparingNotification(const bt::BtAddress& address, bool deviceFound) {
    m_lastConnType = RdpParam::preparing;
    // Stays zero while searching, so the first phone found differs from it and gets its own
    // notification.
    m_lastConnecting = bt::BtAddress();
    RdpConnStatus record;
    record.connType = RdpParam::preparing;
    if (deviceFound) {
        m_lastConnecting = address;
        record.setBdAddr(address.toString());
        record.setBtName(nameForHu(address, RdpParam::preparing));
    } else {
        record.setBdAddr(kZeroAddress);
        record.setBtName(m_charset == 1 ? util::toHexString(util::utf8ToUcs2("Searching")) : "Searching");
    }
    LOG("Preparing notification: addr[%s]", record.bdAddr);
    respondent().sendUnsolicitedRespRemotelyConnectSuccess(record);
}

// During a legacy pairing a connection report only ends it (another device) or is ignored.
bool RdpDispatcherVexo55::legacyPairingTakesReport(const bt::BtAddress& address, const char* function) {
    // False lets the caller handle the report as usual; true means it has been dealt with here and
    // the caller must return.
    if (!m_legacyPairingTimer.isActive()) {
        return false;
    }
    if (address != m_legacyPairingAddress) {
        LOG_IN(function, "legacy pairing bt address mismatched - pairing failed");
        finishLegacyPairingWithFailure();
    } else {
        LOG_IN(function, "legacy pairing active - ignore");
    }
    return true;
}

// A successful connection passes through here in two stages. With complete false the phone is
// announced and the readiness indicators are reset; with complete true the substitute readiness,
// the device id and the waiting system events follow. A failure is handled the same way in either
// stage, but only a complete report goes on to the steps after it.
void RdpDispatcherVexo55::onDeviceConnected(util::Status status, bool complete, const bt::BtAddress& address,
                                            const std::vector<bt::SdpServiceClass>&,
                                            RdpParam::ConnType connType, uint8_t errCode) {
    // Done ahead of the legacy pairing check, so these two resets also happen for a report that is
    // then ignored.
    m_pinReenterTimer.stop();
    resetLastConnecting();
    if (legacyPairingTakesReport(address, __func__)) {
        return;
    }
    LOG("[%s] addr[%s] type[%d] errcode[%d]", util::toString(status), address.toString().c_str(), connType,
        errCode);
    if (status != util::Status::success) {
        onDeviceConnectedWithFailed(address, errCode);
    } else {
        onDeviceConnectedWithSuccess(complete, address, connType);
    }
    if (!complete) {
        return;
    }
    if (allowed(kPhoneBit)) {
        // The mode is read first and set only if it differs, so a phone service that is already
        // not accessible gets no further command.
        m_phoneAdapter.proxy()->getDeviceAccessibility(
            ownReply<bt::AccessibilityMode>("onDeviceConnected", [this](const bt::AccessibilityMode& mode) {
                OSW_debugOut(0, "RdpDispatcherVexo55::%s() current ph service accessibility [%s]",
                             "onDeviceConnected", bt::toString(mode));
                if (mode != bt::AccessibilityMode::NotAccesible) {
                    m_phoneAdapter.proxy()->setDeviceAccessibility(
                        bt::AccessibilityMode::NotAccesible,
                        ownReply<PhoneAdapterInterface::BtStatus>(
                            "onDeviceConnected", [](const PhoneAdapterInterface::BtStatus&) {}));
                }
            }));
    }
    // Has to follow the handlers above: the failure handler still looks for a waiting
    // huConnectionRequest to decide what the head unit hears.
    processSystemEvents(SysEventId::deviceConnected);
    if (m_connectedBeforeInit) {
        startPostponedAutoConnect(__func__);
    }
    m_connectedBeforeInit = false;
}

// The auto-connect that a connection before the handshake held back.
void RdpDispatcherVexo55::startPostponedAutoConnect(const char* function) {
    // Cleared before the check, so the postponed start gets one chance and is not repeated if the
    // state does not allow it.
    m_connectedBeforeInit = false;
    LOG_IN(function, "AutoConnect postponed");
    if (!m_connectionManager.isAutoConnectActive() &&
        m_connectionManager.getDeviceConnectionState() == util::ConnectionState::disconnected) {
        (void)startAutoConnect(m_allowedModes, bt::BtAddress(), false, false);
    } else {
        LOG_IN(function, "No disconnected state - auto-connect not allowed");
    }
}

void RdpDispatcherVexo55::onDeviceConnectedWithSuccess(bool finished, const bt::BtAddress& address,
                                                       RdpParam::ConnType type) {
    m_pairingPending = false;
    // Kept through the first stage, so a link that drops before completion still lets
    // onDeviceDisconnected() enable external authorization.
    if (finished) {
        m_externalAuthPending = false;
    }
    // An ignored connection is taken down without being announced. The flag stays set here,
    // because the failure and disconnection handlers need it to keep quiet as well, and they clear
    // it.
    if (m_ignoreAutoConnectConnection) {
        const util::Status status = m_connectionManager.disconnectDevice(true);
        if (finished) {
            LOG("connection ignored - disconnect[%s]", util::toString(status));
        } else {
            LOG("connection ignored - force disconnect[%s]", util::toString(status));
        }
        return;
    }
    if (finished) {
        // The first stage sets m_pinState to 4, so it must have become 0 since then. Substitutes
        // go out just for a router without a connection: two areas for PBAP, one for MAP.
        if (m_pinState == 0) {
            if (!m_pbapRouter.isConnected()) {
                sendSubstituteReadiness(RdpParam::calllistsArea);
                sendSubstituteReadiness(RdpParam::phonebookArea);
            }
            if (!m_mapRouter.isConnected()) {
                sendSubstituteReadiness(RdpParam::messagesArea);
            }
        }
        // Sniff mode has to wait for all three readiness notifications; their flags are cleared at
        // each handled disconnection.
        if (type == RdpParam::phoneAndNadRemoteSim && m_callListsReadySent && m_phonebookReadySent &&
            m_messagesReadySent) {
            LOG("RUDL notifications sent (SAP) - allow for sniff mode");
            m_connectionManager.allowForSniffMode();
        }
        if (allowed(kNadBit)) {
            // Counterpart of the empty id that onDeviceDisconnected() sets.
            m_nadAdapter.proxy()->setDeviceID(address.toString(), replyDone("onDeviceConnectedWithSuccess"));
        }
        return;
    }
    RdpConnStatus record;
    record.setBdAddr(address.toString());
    record.connType = type;
    record.setBtName(nameForHu(address, type));
    const VariantCoding& coding = m_variantCoding;
    LOG("voice recognition variant coding: enabled[%d] sap[%d] sim[%d]", coding.btVoiceRecognition,
        coding.btVoiceRecognitionTpoSAP, coding.btVoiceRecognitionTpoSIM);
    bool voiceRecognition = false;
    // The general coding is needed in every case, and the SIM in use may need a second one. With
    // btVoiceRecognition on and btVoiceRecognitionTpoSIM off, phoneOnly is allowed but
    // phoneAndNadLocalSim is not.
    if (coding.btVoiceRecognition) {
        voiceRecognition = type == RdpParam::phoneOnly ||
                           (type == RdpParam::phoneAndNadRemoteSim && coding.btVoiceRecognitionTpoSAP) ||
                           ((type == RdpParam::nadOnly || type == RdpParam::phoneAndNadLocalSim) &&
                            coding.btVoiceRecognitionTpoSIM);
    }
    if (!voiceRecognition) {
        LOG("voice recognition not allowed");
    }
    m_hfRouter.enableVoiceRecognitionFeature(voiceRecognition);
    respondent().sendUnsolicitedRespRemotelyConnectSuccess(record);
    // Remembers that the head unit knows of this connection, so that a later failure is reported
    // as "none" and not as "failed".
    m_deviceConnectedNotified = true;
    sendCallListsReadinessIndicator(false);
    sendPhoneBookReadinessIndicator(false);
    sendMessagesReadinessIndicator(false);
    m_pinState = 4;
    // Each step starts from the callback of the one before, which keeps the order SIM state, PIN
    // state, readiness even if the answers take time.
    sendSimStateIndicator([this] { sendPinStateIndicator([this] { considerUrdlNotifications(); }); });
    if (type == RdpParam::nadOnly && allowed(kPhoneBit)) {
        // An empty id must not reach the call below: with the zero address it is the form used for
        // removing the linkage from the whole list.
        if (!m_localSimId.empty()) {
            LOG("remove SIM id[%s] linkage if exist", m_localSimId.c_str());
            m_phoneAdapter.proxy()->setDeviceLinkedSimId(
                kZeroAddress, m_localSimId,
                ownReply<util::Status>("onDeviceConnectedWithSuccess", [](const util::Status& status) {
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() setDeviceLinkedSimId[%s]",
                                 "onDeviceConnectedWithSuccess", util::toString(status));
                }));
        } else {
            LOG("sim id empty");
        }
    }
}

// +RCON "none" for a reported connection, "failed" otherwise; neither toward a head unit that
// connected while the previous phone was still going down.
void RdpDispatcherVexo55::sendConnectionFailure(bool none) {
    // Only read here, not reset, since onDeviceDisconnected() checks it once more after this call;
    // the callers clear it when they are done.
    if (m_suppressRconNone) {
        LOG("no [+RCON:none/failed] in new HU - TelSG session");
    } else if (none) {
        respondent().sendUnsolicitedRespRemotelyConnectMobileDisconnected();
    } else {
        respondent().sendUnsolicitedRespRemotelyConnectFailed();
    }
}

void RdpDispatcherVexo55::onDeviceConnectedWithFailed(const bt::BtAddress& address, uint8_t errCode) {
    // Kept in a local because the member is cleared below; it stops the authorization branch from
    // sending a second key-missing notification.
    const bool pairingFailedSent = m_pairingPending;
    if (pairingFailedSent) {
        LOG("authorization in progress - inform HU that authorization failed");
        respondent().sendUnsolicitedRespRemotelyConnectKeyMissing();
    }
    m_pairingPending = false;
    m_externalAuthPending = false;
    if (m_deauthorizationPending) {
        m_deauthorizationPending = false;
        LOG("de-authorize device addr[%s]", address.toString().c_str());
        unpairDevice(address, UnpairVariant::afterFailedConnection);
    }
    // While a head unit request waits, the next attempt is still to come, so the failure is
    // reported only if this connection had already been announced.
    if (m_systemEvents.isSet(SysEventId::huConnectionRequest)) {
        if (m_deviceConnectedNotified) {
            m_deviceConnectedNotified = false;
            LOG("hf connection already notified - +RCON:none");
            sendConnectionFailure(true);
        } else {
            LOG("device waiting for connection - no notification to HU");
        }
    } else if (m_ignoreAutoConnectConnection) {
        LOG("ignore auto-connect connection set - no notification to HU");
    } else {
        // Error 6 without a pending pairing gives key missing and then the failure report; error 8
        // gives the failure report alone.
        if (!pairingFailedSent && isAuthorizationFailure(errCode)) {
            LOG("authorization failure");
            respondent().sendUnsolicitedRespRemotelyConnectKeyMissing();
        }
        if (m_deviceConnectedNotified) {
            m_deviceConnectedNotified = false;
            LOG("hf connection already notified - +RCON:none");
            sendConnectionFailure(true);
        } else {
            sendConnectionFailure(false);
        }
    }
    m_suppressRconNone = false;
    if (m_ignoreAutoConnectConnection) {
        LOG("ignore auto-connect connection set - clear");
        m_ignoreAutoConnectConnection = false;
    }
}

// Works in a fixed order: reset the state of the connection, carry out what was waiting for the
// link to end, inform the head unit, and last decide about the next connection. That decision may
// start a new attempt, so the report about the old one has to be out by then.
void RdpDispatcherVexo55::onDeviceDisconnected(util::Status status, const bt::BtAddress& address,
                                               uint8_t errCode) {
    resetLastConnecting();
    if (legacyPairingTakesReport(address, __func__)) {
        return;
    }
    LOG("[%s] addr[%s] errCode[%d]", util::toString(status), address.toString().c_str(), errCode);
    bool keyMissingSent = false;
    if (m_pairingPending && !m_ignoreAutoConnectConnection) {
        LOG("authorization in progress - inform HU that authorization failed");
        respondent().sendUnsolicitedRespRemotelyConnectKeyMissing();
        keyMissingSent = true;
    }
    m_pairingPending = false;
    m_callListsReadySent = false;
    m_phonebookReadySent = false;
    m_messagesReadySent = false;
    if (m_deviceConnectedNotified) {
        m_deviceConnectedNotified = false;
        // The head unit has already seen this connection, so it must also hear of its end;
        // clearing the flag lets the notification below go out.
        if (m_ignoreAutoConnectConnection) {
            LOG("ignore auto-connect connection set but +RCON: already sent - clear");
            m_ignoreAutoConnectConnection = false;
        }
    }
    // A stored reconnect address survives only the disconnection of that same device.
    if (!m_rsapReconnectAddress.isZero() && m_rsapReconnectAddress != address) {
        m_rsapReconnectAddress = bt::BtAddress();
    }
    if (m_deauthorizationPending) {
        // This and the next two flags are cleared before their action starts, so a further report
        // cannot trigger it again.
        m_deauthorizationPending = false;
        LOG("de-authorize device addr[%s]", address.toString().c_str());
        unpairDevice(address, UnpairVariant::afterDisconnection);
    }
    if (m_deletionPending) {
        m_deletionPending = false;
        LOG("delete paired phones");
        requestPairedPhonesDelation([this](unsigned long result) { onPairedPhonesDeleted(result); });
    }
    if (m_externalAuthPending) {
        m_externalAuthPending = false;
        LOG("enable external authorization");
        // Opens the phone service for one device, where a completed connection closes it in
        // onDeviceConnected().
        m_phoneAdapter.proxy()->setDeviceAccessibility(
            bt::AccessibilityMode::SingleAccessible,
            reply<PhoneAdapterInterface::BtStatus>(
                "onDeviceDisconnected", [](const PhoneAdapterInterface::BtStatus& s) {
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() setDeviceAccessibility[%s]",
                                 "onDeviceDisconnected", bt::btStatusToString(s));
                }));
    }
    if (m_ignoreAutoConnectConnection) {
        m_ignoreAutoConnectConnection = false;
        LOG("connection ignored - no notification to HU");
    } else if (isAuthorizationFailure(errCode)) {
        LOG("authorization failure");
        if (!keyMissingSent) {
            respondent().sendUnsolicitedRespRemotelyConnectKeyMissing();
        }
        sendConnectionFailure(false);
    } else {
        sendConnectionFailure(true);
        // A head unit that is spared the "none" is spared the user data notification too.
        if (!m_suppressRconNone) {
            notifyUserDataUnavailable();
        }
    }
    m_suppressRconNone = false;
    if (allowed(kNadBit)) {
        m_nadAdapter.proxy()->setDeviceID("", replyDone("onDeviceDisconnected"));
    }
    // The first matching case decides, so waiting system events go before any automatic reconnect.
    // With error 8 and a stored huConnectionRequest, the request is processed and no auto-connect
    // to the lost phone starts.
    if (!m_rdpInitialized) {
        LOG("no RDP connected - remove all system events");
        m_systemEvents.clear();
    } else if (m_systemEvents.isAnySet()) {
        processSystemEvents(SysEventId::deviceDisconnected);
    } else if (errCode == kConnectionTimeout) {
        LOG("Write log file triggered!");
        OSW_debugTriggerWriteLogFile("BTT");
        LOG("connection timeout - start auto-connect only to this device");
        (void)startAutoConnect(kPhoneOnly, address, true, false);
    } else if (errCode == kRemoteUserTerminated) {
        // A disconnect asked for by the head unit must not be undone by a reconnect.
        if (!m_hfDisconnectRequested) {
            LOG("phone disconnected, no connection request - start auto-connect only to this device");
            (void)startAutoConnect(kPhoneOnly, address, true, false);
        }
    } else if (m_connectionManager.isRSapConnectionBroken() && !m_connectionManager.isAutoConnectActive()) {
        if (m_hfDisconnectRequested) {
            LOG("Disc. req. from HU - reconn. not allowed");
        } else {
            LOG("RSap connection broken, reconnect");
            (void)m_connectionManager.connectDevice(address, 1);
        }
    } else {
        // Reached when the RSap connection is not broken or auto-connect is already running; the
        // mark is dropped so that it cannot cause a reconnect later.
        m_connectionManager.setRSapConnectionBroken(false);
        if (m_connectedBeforeInit) {
            startPostponedAutoConnect(__func__);
        }
    }
    // If another case was chosen above, the postponed auto-connect is dropped and not kept for the
    // next disconnection.
    m_connectedBeforeInit = false;
}

// After a privacy-mode change the head unit heard +RCON "none"; the phone is reported again.
void RdpDispatcherVexo55::onPrivacyReconnectionTimer(bool expired) {
    LOG("privacy reconnection timer - %s", expired ? "timeout" : "aborted");
    if (!expired) {
        return;
    }
    // Both are needed: the phone must still be connected, and the head unit must have been told of
    // it before.
    if (!m_connectionManager.isHandsFreeConnected() || !m_deviceConnectedNotified) {
        LOG("no device connected - no fake connection notification to HU");
        return;
    }
    LOG("fake connection notification to HU");
    const bt::BtAddress& address = m_connectionManager.getDeviceAddress();
    RdpConnStatus record;
    record.setBdAddr(address.toString());
    // No connection report is at hand here, so the type comes from the connection manager.
    record.connType = m_connectionManager.getRconConnectionType();
    record.setBtName(nameForHu(address, record.connType));
    respondent().sendUnsolicitedRespRemotelyConnectSuccess(record);
    notifyUserDataUnavailable();
    // Same order as for a new connection, but it ends by repeating the readiness notifications,
    // since the link itself never went down.
    sendSimStateIndicator([this] { sendPinStateIndicator([this] { resendReadinessNotifications(); }); });
}
