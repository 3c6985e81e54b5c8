// The telephone service's internet connection: offline mode, the automatic connection, the WCC
// peer's requests, the access point's connection settings and the data volume.
#include <boost/system/system_error.hpp>
#include <utility>

#include "debug/OSW_debug.h"
#include "telsg/src/TelSGServiceImpl.h"

namespace conn = communication::connectivity;
using Status = nad::InternetConnectionStatus;
using RoamingPermission = communication::telephoneSG::RoamingPermissionStatus;

void TelSGServiceImpl::setOfflineMode(bool isActive, int16_t clientID, const Deferred& response,
                                      const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() isActive=%s, clientID=%d", "setOfflineMode",
                 isActive ? "true" : "false", clientID);
    m_offlineMode = isActive;
    respondTo_setOfflineMode(response);
    OSW_debugOut(0, "TelSGServiceImpl::%s() respondTo_setOfflineMode", "setOfflineMode");
    offlineModeChanged(m_offlineMode, clientID, 0);
    // Also a link being made (only a connected one used to be taken down).
    checkPermission();
}

void TelSGServiceImpl::callModem(Queue& queue, void (NadAdapterProxy::*call)(tarn::armi::Completion<>),
                                 const char* doneText) {
    auto done = queue.guard([&queue, doneText](const tarn::armi::ErrorCode& ec) {
        if (ec) {
            OSW_ERROR("armi i/o error: %s", ec.message().c_str());
            // The guard closes the transaction.
            throw boost::system::system_error(ec);
        }
        OSW_debugOut(0, "%s() %s", "operator()", doneText);
        queue.closeTransaction();
    });
    ((*m_nadAdapterProxy).*call)(std::move(done));
}

bool TelSGServiceImpl::roamingNow() const {
    return isRoaming() || m_roamingLink;
}

// Offline mode is part of it (it used to be only logged by the automatic round).
bool TelSGServiceImpl::connectPermitted() const {
    return !m_offlineMode && m_dataConnectionPermitted &&
           (!roamingNow() || m_roamingDataConnectionPermission == RoamingPermission::PERMITTED);
}

bool TelSGServiceImpl::connectionUpOrComing() const {
    return m_connectAtModem || isDataConnectionUp() ||
           static_cast<Status>(m_internetConnectionStatus) == Status::connecting;
}

bool TelSGServiceImpl::linkMayBeUp() const {
    return connectionUpOrComing() || static_cast<Status>(m_internetConnectionStatus) == Status::disconnecting;
}

void TelSGServiceImpl::recomputePermissions() {
    m_dataConnectionPermitted = m_dataOrder.effective() == RoamingPermission::PERMITTED;
    m_roamingDataConnectionPermission = m_roamingOrder.effective();
}

// Before any report or setting of mobile data no order forbids a link (a connect waits for one).
bool TelSGServiceImpl::linkForbidden() const {
    return m_offlineMode || m_dataOrder.effective() == RoamingPermission::NOT_PERMITTED ||
           (roamingNow() && m_roamingDataConnectionPermission != RoamingPermission::PERMITTED);
}

void TelSGServiceImpl::resendForbids() {
    resendForbid(m_dataOrder, m_dataForbidRetry);
    resendForbid(m_roamingOrder, m_roamingForbidRetry);
}

void TelSGServiceImpl::resendForbid(PermissionOrder& order, telsg::RetryTimer& retry) {
    if (order.resendDue()) {
        retry.failed();
    } else {
        retry.succeeded();
    }
}

void TelSGServiceImpl::sendForbidAgain(PermissionOrder& order, telsg::RetryTimer& retry, const char* method,
                                       void (NadAdapterProxy::*call)(bool, tarn::armi::Completion<>)) {
    // A forbid of the head unit that waits as the service's own would be dropped for this one.
    if (!order.resendDue()) {
        return;
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() the modem may not hold the forbid - send it again", method);
    auto& queue = m_permissionsQueue;
    queue.openOwnTransaction(
        kOwnForbid, method,
        [this, &queue, &order, &retry, method, call] {
            // A setting of the head unit came in between (it goes to the modem itself), or its answer
            // began another pause.
            if (!order.resendDue() || retry.waiting()) {
                queue.closeTransaction();
                return;
            }
            OSW_debugOut(0, "TelSGServiceImpl::%s() %s(false) again - start operation", method, method);
            ((*m_nadAdapterProxy).*call)(
                false,
                completion(queue, [this, &queue, &order, &retry, method](const tarn::armi::ErrorCode& ec) {
                    if (ec) {
                        OSW_ERROR("%s again: armi i/o error: %s", method, ec.message().c_str());
                    }
                    order.answered(false, !ec);
                    recomputePermissions();
                    resendForbid(order, retry);
                    queue.closeTransaction();
                }));
        },
        nullptr);
}

// The pause after a disconnect paces the retries of one forbid: once nothing forbids the link it
// ends, and the next forbid goes to the modem at once (it used to wait for what was left of a pause of
// up to 64 s). A link being taken down may still be up ("disconnecting" may outlive the answer).
void TelSGServiceImpl::checkPermission() {
    if (!linkForbidden()) {
        m_disconnectRetry.succeeded();
        return;
    }
    if (!linkMayBeUp() || m_disconnectRetry.waiting()) {
        return;
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() connection not permitted - disconnect", "checkPermission");
    requestDisconnect(true);
}

void TelSGServiceImpl::tellWccConnect(uint8_t status) {
    ConnectOutcome told = std::exchange(m_wccConnect, nullptr);
    if (told) {
        told(status);
    }
}

// Every connect looks at the effective permission when it starts, not only when it was queued (a
// forbid or offline mode may have come in between). The WCC connect that waits is told here what
// became of it (it used to hear nothing when no call reached the modem); once a connect is at the
// modem, its reports tell it.
void TelSGServiceImpl::startConnect(bool wcc) {
    // The log texts of each kind of connect.
    struct Texts {
        const char* name;
        const char* start;
        const char* finished;
    };
    static constexpr Texts kAuto{"autoconnectInternet", "%s() Autoconnect internet - start operation",
                                 "%s() Autoconnecting internet finished"};
    static constexpr Texts kWcc{"WCC connect Internet",
                                "TelSGServiceImpl::%s() internetGatewayRequestConnect - start operation",
                                "%s() WCC connect internet finished"};
    const Texts& texts = wcc ? kWcc : kAuto;
    const char* what = texts.name;
    ConnectOutcome told = std::exchange(m_wccConnect, nullptr);
    auto tell = [&told](Status status) {
        if (told) {
            told(static_cast<uint8_t>(status));
        }
    };
    wcc = wcc || static_cast<bool>(told);
    auto status = static_cast<Status>(m_internetConnectionStatus);
    if (!connectPermitted()) {
        OSW_debugOut(0, "TelSGServiceImpl::%s() %s - impossible - not permitted", "operator()", what);
        m_internetConnectionQueue.closeTransaction();
        tell(Status::internetNotAvailable);
        return;
    }
    bool start = false;
    switch (status) {
        case Status::connecting:
            OSW_debugOut(0, "TelSGServiceImpl::%s() %s - impossible - now is connecting", "operator()", what);
            break;
        case Status::disconnected:
        case Status::noCarrier:
        case Status::noDialtone:
        case Status::networkBusy:
        case Status::pppConfigurationFailed:
        case Status::mnoAuthenticationFailed:
        case Status::internetNotAvailable:
        case Status::disconnectedDataVolumeExceeded:
        case Status::roaminngNotPermitted:
        case Status::dataConnectionNotPermitted:
            start = true;
            break;
        default:
            // The WCC peer's connect is sent in any other state, as it always was.
            start = wcc;
            if (!wcc) {
                OSW_debugOut(0, "TelSGServiceImpl::%s() %s - impossible state", "operator()", what);
            }
            break;
    }
    if (!start) {
        m_internetConnectionQueue.closeTransaction();
        return;
    }
    OSW_debugOut(0, texts.start, "operator()");
    try {
        m_nadAdapterProxy->connectInternet(
            completion(m_internetConnectionQueue, [this, &texts, told](const tarn::armi::ErrorCode& ec) {
                m_connectAtModem = false;
                if (ec) {
                    if (told) {
                        told(static_cast<uint8_t>(Status::internetNotAvailable));
                    }
                    linkFailed(ec);
                }
                OSW_debugOut(0, texts.finished, "operator()");
                // The check of every answer: a forbid that came meanwhile takes the link down again.
                checkPermission();
                m_internetConnectionQueue.closeTransaction();
            }));
    } catch (...) {
        tell(Status::internetNotAvailable);
        throw;
    }
    m_connectAtModem = true;
}

void TelSGServiceImpl::autoconnectInternet() {
    const std::string& apn = m_internetAccessPoint.connectionSettings.accessPointName;
    OSW_debugOut(
        0,
        "TelSGServiceImpl::%s() dataConnectionPermitted: %d, roamingDataConnectionPermitted: %s, "
        "isRoaming: %d, connectionState: %d",
        "autoconnectInternet", m_dataConnectionPermitted,
        m_roamingDataConnectionPermission == communication::telephoneSG::RoamingPermissionStatus::PERMITTED
            ? "PERMITTED"
            : "NOT PERMITTED",
        isRoaming(), m_internetConnectionStatus);
    OSW_debugOut(
        0,
        "TelSGServiceImpl::%s() mnc: %d, mcc: %d, apn_size:%d,autoconnectEnabled:%d,connectionHuRequest:%d, "
        "offlineMode:%d, requestNetworkProviderListOperationProgress:%d",
        "autoconnectInternet", m_networkMnc, m_networkMcc, static_cast<int>(apn.size()),
        m_codingAutoConnectFeatureEnabled, m_connectionUserRequest, m_offlineMode,
        m_requestNetworkProviderListOperationProgress);
    OSW_debugOut(
        0, "TelSGServiceImpl::%s() codingAutoConnectDefaultEnabled: %d, codingAutoConnectFeatureEnabled: %d",
        "autoconnectInternet", m_codingAutoConnectDefaultEnabled, m_codingAutoConnectFeatureEnabled);

    auto status = static_cast<Status>(m_internetConnectionStatus);
    bool possible = connectPermitted() && m_codingAutoConnectDefaultEnabled &&
                    m_codingAutoConnectFeatureEnabled && m_networkMnc != 0 && m_networkMcc != 0 &&
                    !apn.empty() && !m_connectionUserRequest && status != Status::disconnecting &&
                    status != Status::connecting;
    if (!possible) {
        OSW_debugOut(0, "TelSGServiceImpl::%s() autoconnectInternet - impossible", "autoconnectInternet");
    } else {
        OSW_debugOut(0, "%s() isAutomaticConnectionEstablishmentEnabled - %d, m_internetConnectionStatus: %u",
                     "autoconnectInternet", m_automaticConnectionEstablishmentEnabled,
                     m_internetConnectionStatus);
        if (!m_automaticConnectionEstablishmentEnabled) {
            OSW_debugOut(0, "TelSGServiceImpl::%s() autoconnectInternet - impossible - autoconnect disables",
                         "autoconnectInternet");
        } else if (!m_internetConnectionQueue.openOwnTransaction(
                       1, "connectInternet", [this] { startConnect(false); }, nullptr)) {
            OSW_debugOut(
                0, "TelSGServiceImpl::autoconnectInternet ( OperationNotSupported(OPERATION PENDING) )");
        }
    }
    arm(m_autoConnectTimer, 5, &TelSGServiceImpl::autoconnectInternet);
}

void TelSGServiceImpl::internetGatewayRequestConnect(ConnectOutcome told) {
    if (m_requestNetworkProviderListOperationProgress) {
        OSW_debugOut(0,
                     "TelSGServiceImpl::internetGatewayRequestConnect -  OperationNotSupported - "
                     "RequestNetworkProviderList Operation in Progress");
        if (told) {
            told(static_cast<uint8_t>(Status::noCarrier));
        }
        return;
    }
    // Offline mode is looked at when the connect starts (it used to be looked at only here). One
    // that waited before is replaced (every connect of the peer used to be kept).
    m_wccConnect = std::move(told);
    bool opened = m_internetConnectionQueue.openOwnTransaction(
        1, "connectInternet", [this] { startConnect(true); }, nullptr);
    if (!opened) {
        OSW_debugOut(
            0,
            "TelSGServiceImpl::internetGatewayRequestConnect ( OperationNotSupported(OPERATION PENDING) )");
        m_wccConnect = nullptr;
    }
}

void TelSGServiceImpl::internetGatewayRequestDisconnect() {
    requestDisconnect(false);
}

void TelSGServiceImpl::requestDisconnect(bool byRule) {
    m_peerDisconnect = m_peerDisconnect || !byRule;
    // A connect waiting in the queue would only come before the disconnect; dropped, the WCC peer
    // is told so (it used to hear of it only from a later status change).
    if (m_internetConnectionQueue.cancelOwnTransactions(1, "connectInternet") > 0) {
        tellWccConnect(static_cast<uint8_t>(Status::noCarrier));
    }
    bool opened = m_internetConnectionQueue.openOwnTransaction(
        1, "disconnectInternet", [this] { startDisconnect(); }, nullptr);
    if (!opened) {
        OSW_debugOut(0,
                     "TelSGServiceImpl::internetGatewayRequestDisconnect ( OperationNotSupported(OPERATION "
                     "PENDING) )");
    }
}

void TelSGServiceImpl::startDisconnect() {
    const bool byPeer = std::exchange(m_peerDisconnect, false);
    auto& queue = m_internetConnectionQueue;
    // The rule's disconnect goes also while the status says "disconnecting" (the report after a
    // disconnect may never come); the peer's alone does not, and neither does the rule's once the
    // forbid was withdrawn.
    if (!(linkForbidden() && linkMayBeUp())) {
        if (!byPeer) {
            OSW_debugOut(0, "TelSGServiceImpl::%s() disconnect Internet - not needed any more", "operator()");
            queue.closeTransaction();
            return;
        }
        if (static_cast<Status>(m_internetConnectionStatus) == Status::disconnecting) {
            OSW_debugOut(0,
                         "TelSGServiceImpl::%s() WCC disconnect Internet - impossible - now is disconnecting",
                         "operator()");
            queue.closeTransaction();
            return;
        }
    }
    // One the rule queued behind another disconnect waits for the pause that one's answer began.
    if (!byPeer && m_disconnectRetry.waiting()) {
        OSW_debugOut(0, "TelSGServiceImpl::%s() disconnect Internet - again when the pause ends",
                     "operator()");
        queue.closeTransaction();
        return;
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() internetGatewayRequestDisconnect - start operation",
                 "operator()");
    m_nadAdapterProxy->disconnectInternet(completion(queue, [this, &queue](const tarn::armi::ErrorCode& ec) {
        queue.closeTransaction();
        if (ec) {
            OSW_ERROR("armi i/o error: %s", ec.message().c_str());
        } else {
            OSW_debugOut(0, "%s() %s", "operator()", "WCC disconnect internet finished");
        }
        disconnectAnswered();
    }));
}

// A failed disconnect used to be asked again at once up to three times, and one answered done
// whose link stayed up at every report of the modem: two daemons could trade them without end.
void TelSGServiceImpl::disconnectAnswered() {
    m_disconnectRetry.failed();
    // A check of an earlier answer gives way to this one's.
    m_disconnectingCheck.succeeded();
    m_disconnectingCheck.failed();
    OSW_debugOut(0, "TelSGServiceImpl::%s() if the link stays up, the next try in %u ms",
                 "disconnectAnswered", static_cast<unsigned>(m_disconnectRetry.pauseMs()));
}

// The report after a disconnect's answer never came: the modem is asked for the link's status (the
// status used to stay "disconnecting", which refuses every automatic connect).
void TelSGServiceImpl::checkDisconnecting() {
    if (static_cast<Status>(m_internetConnectionStatus) != Status::disconnecting) {
        return;
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() still disconnecting - ask the modem", "checkDisconnecting");
    internetGatewayGetInternetConnectionStatus();
}

void TelSGServiceImpl::disconnectAgain() {
    // A connect waiting would be cancelled for nothing.
    if (!linkForbidden()) {
        return;
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() connection not permitted - disconnect again", "disconnectAgain");
    requestDisconnect(true);
}

void TelSGServiceImpl::internetGatewayGetInternetConnectionStatus() {
    bool opened = m_permissionsQueue.openOwnTransaction(
        0, "internetGatewayGetInternetConnectionStatus",
        [this] {
            OSW_debugOut(
                0, "TelSGServiceImpl::%s() internetGatewayGetInternetConnectionStatus - start operation",
                "operator()");
            callModem(m_permissionsQueue, &NadAdapterProxy::getInternetConnectionStatus,
                      "WCC DataAfterConnectionSended");
        },
        nullptr);
    if (!opened) {
        OSW_debugOut(0,
                     "TelSGServiceImpl::internetGatewayGetInternetConnectionStatus ( "
                     "OperationNotSupported(OPERATION PENDING) )");
    }
}

conn::ProviderConnectionSetting TelSGServiceImpl::getConnectionSettings(const nad::ConnectionEvent& event) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() ", "getConnectionSettings");
    const util::ParcelCollection& p = event.getParcels();
    const auto& c = p.get<NadAdapterInterface::ProviderConnectionConfiguration>("connectionConfiguration");
    auto technology = p.get<nad::InternetConnectionNetworkType>("mobileNetworkTechnology");
    conn::ProviderConnectionSetting s;
    if (c.settingsID > 0) {
        s.settingsID = c.settingsID;
        s.isset.settingsID = true;
    }
    auto tech = static_cast<int>(technology);
    if (tech >= 1 && tech <= 3) {
        s.phoneSystem = conn::PhoneSystem::CDMA;
    } else {
        if (tech < 4 || tech > 9) {
            OSW_debugOut(0, "%s() WARNING: invalid/unknown mobileNetworkTechnology value",
                         "getConnectionSettings");
        }
        s.phoneSystem = conn::PhoneSystem::GSM_UMTS;
    }
    s.isset.phoneSystem = true;
    auto copy = [](const std::string& from, std::string& to, bool& isset) {
        if (!from.empty()) {
            to = from;
            isset = true;
        }
    };
    copy(c.providerName, s.providerSubSetName, s.isset.providerSubSetName);
    copy(c.providerConnectionName, s.providerConnectionName, s.isset.providerConnectionName);
    copy(c.accessPointName, s.accessPointName, s.isset.accessPointName);
    copy(c.dialString, s.dialString, s.isset.dialString);
    copy(c.userID, s.userID, s.isset.userID);
    copy(c.password, s.password, s.isset.password);
    copy(c.primaryDNSServerAddress, s.primaryDNSServerAddress, s.isset.primaryDNSServerAddress);
    copy(c.secondaryDNSServerAddress, s.secondaryDNSServerAddress, s.isset.secondaryDNSServerAddress);
    s.autoDNS = c.autoDNS;
    s.isset.autoDNS = true;
    if (c.pdpType >= 1 && c.pdpType <= 4) {
        s.pdpType = static_cast<conn::PDPType::type>(c.pdpType - 1);
        s.isset.pdpType = true;
    } else {
        OSW_debugOut(0, "TelSGServiceImpl::%s() warning: unknown PDP type in connection settings",
                     "getConnectionSettings");
    }
    return s;
}

std::pair<double, conn::DataUnit::type> TelSGServiceImpl::convertDataVolumeCounter(double bytes) {
    const double kStep = 0.0009765625;
    double value = bytes * kStep;
    int unit = conn::DataUnit::KBytes;
    for (int i = 0; i < 3 && value * kStep >= 0.01; ++i) {
        value *= kStep;
        ++unit;
    }
    return {value, static_cast<conn::DataUnit::type>(unit)};
}

void TelSGServiceImpl::readDataVolumeCounter() {
    conn::DataVolumeCounter counter;
    auto received = convertDataVolumeCounter(static_cast<double>(m_mobileDataCounter.getReceivedData()));
    auto transmitted =
        convertDataVolumeCounter(static_cast<double>(m_mobileDataCounter.getTransmittedData()));
    counter.receivedData = received.first;
    counter.receivedDataUnit = received.second;
    counter.transmittedData = transmitted.first;
    counter.transmittedDataUnit = transmitted.second;
    counter.isset = {true, true, true, true};
    if (!(counter == m_dataVolumeCounter)) {
        m_dataVolumeCounter = counter;
        if (isConnected()) {
            OSW_debugOut(0, "TelSGServiceImpl::%s() dataVolumeCounterChanged: %s", "readDataVolumeCounter",
                         m_dataVolumeCounter.toString().c_str());
            dataVolumeCounterChanged(m_dataVolumeCounter, 0, 0);
        }
    }
    arm(m_dataVolumeTimer, 1, &TelSGServiceImpl::readDataVolumeCounter);
}
