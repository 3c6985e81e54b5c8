// The telephone service's internet connection: offline mode, the automatic connection, the WCC
// peer's requests, the access point's connection settings and the data volume.
#include <boost/system/system_error.hpp>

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
    return isRoaming() || static_cast<Status>(m_internetConnectionStatus) == Status::connectedRoaming;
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

TelSGServiceImpl::RoamingPermission::type TelSGServiceImpl::stricter(RoamingPermission::type a,
                                                                     RoamingPermission::type b) {
    if (a == RoamingPermission::PERMITTED) {
        return b;
    }
    if (b == RoamingPermission::PERMITTED) {
        return a;
    }
    return a == RoamingPermission::NOT_PERMITTED || b == RoamingPermission::NOT_PERMITTED
               ? RoamingPermission::NOT_PERMITTED
               : RoamingPermission::UNKNOWN;
}

void TelSGServiceImpl::recomputePermissions() {
    m_dataConnectionPermitted =
        m_dataConnectionConfirmed && (m_dataSettingsPending == 0 || m_dataConnectionRequested);
    m_roamingDataConnectionPermission =
        m_roamingSettingsPending == 0
            ? m_roamingDataConnectionConfirmed
            : stricter(m_roamingDataConnectionConfirmed, m_roamingDataConnectionRequested);
}

// Before any report or setting of mobile data no order forbids a link (a connect waits for one).
bool TelSGServiceImpl::linkForbidden() const {
    return m_offlineMode || (m_dataConnectionKnown && !m_dataConnectionPermitted) ||
           (roamingNow() && m_roamingDataConnectionPermission != RoamingPermission::PERMITTED);
}

void TelSGServiceImpl::checkPermission() {
    if (!linkForbidden() || !connectionUpOrComing()) {
        return;
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() connection not permitted - disconnect", "checkPermission");
    internetGatewayRequestDisconnect();
}

namespace {

void tellEach(const std::vector<TelSGServiceImpl::ConnectOutcome>& told, uint8_t status) {
    for (const auto& tell : told) {
        if (tell) {
            tell(status);
        }
    }
}

}  // namespace

void TelSGServiceImpl::tellWccConnects(uint8_t status) {
    std::vector<ConnectOutcome> told = std::move(m_wccConnects);
    m_wccConnects.clear();
    tellEach(told, status);
}

// Every connect looks at the effective permission when it starts, not only when it was queued (a
// forbid or offline mode may have come in between). The WCC connects that wait are told here what
// became of them (they used to hear nothing when no call reached the modem); once a connect is at
// the modem, its reports tell them.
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
    std::vector<ConnectOutcome> told = std::move(m_wccConnects);
    m_wccConnects.clear();
    auto tell = [&told](Status status) { tellEach(told, static_cast<uint8_t>(status)); };
    wcc = wcc || !told.empty();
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
                    tellEach(told, static_cast<uint8_t>(Status::internetNotAvailable));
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
    // Offline mode is looked at when the connect starts (it used to be looked at only here).
    m_wccConnects.push_back(std::move(told));
    bool opened = m_internetConnectionQueue.openOwnTransaction(
        1, "connectInternet", [this] { startConnect(true); }, nullptr);
    if (!opened) {
        OSW_debugOut(
            0,
            "TelSGServiceImpl::internetGatewayRequestConnect ( OperationNotSupported(OPERATION PENDING) )");
        m_wccConnects.clear();
    }
}

void TelSGServiceImpl::internetGatewayRequestDisconnect() {
    // A connect waiting in the queue would only come before the disconnect; dropped, the WCC peer
    // is told so (it used to hear of it only from a later status change).
    if (m_internetConnectionQueue.cancelOwnTransactions(1, "connectInternet") > 0) {
        tellWccConnects(static_cast<uint8_t>(Status::noCarrier));
    }
    bool opened = m_internetConnectionQueue.openOwnTransaction(
        1, "disconnectInternet",
        [this] {
            if (static_cast<Status>(m_internetConnectionStatus) == Status::disconnecting) {
                OSW_debugOut(
                    0, "TelSGServiceImpl::%s() WCC disconnect Internet - impossible - now is disconnecting",
                    "operator()");
                m_internetConnectionQueue.closeTransaction();
                return;
            }
            OSW_debugOut(0, "TelSGServiceImpl::%s() internetGatewayRequestDisconnect - start operation",
                         "operator()");
            callModem(m_internetConnectionQueue, &NadAdapterProxy::disconnectInternet,
                      "WCC disconnect internet finished");
        },
        nullptr);
    if (!opened) {
        OSW_debugOut(0,
                     "TelSGServiceImpl::internetGatewayRequestDisconnect ( OperationNotSupported(OPERATION "
                     "PENDING) )");
    }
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
