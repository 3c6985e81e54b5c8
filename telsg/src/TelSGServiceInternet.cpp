// The telephone service's internet connection: offline mode, the automatic connection, the WCC
// peer's requests, the access point's connection settings and the data volume.
#include <boost/system/system_error.hpp>

#include "debug/OSW_debug.h"
#include "telsg/src/TelSGServiceImpl.h"

namespace conn = communication::connectivity;
using Status = nad::InternetConnectionStatus;

void TelSGServiceImpl::setOfflineMode(bool isActive, int16_t clientID, const Deferred& response,
                                      const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() isActive=%s, clientID=%d", "setOfflineMode",
                 isActive ? "true" : "false", clientID);
    m_offlineMode = isActive;
    respondTo_setOfflineMode(response);
    OSW_debugOut(0, "TelSGServiceImpl::%s() respondTo_setOfflineMode", "setOfflineMode");
    offlineModeChanged(m_offlineMode, clientID, 0);
    if (m_offlineMode && isConnected()) {
        internetGatewayRequestDisconnect();
    }
}

void TelSGServiceImpl::callModem(Queue& queue, void (NadAdapterProxy::*call)(tarn::armi::Completion<>),
                                 const char* doneText, std::function<void()> then) {
    auto done = queue.guard([&queue, doneText, then = std::move(then)](const tarn::armi::ErrorCode& ec) {
        if (ec) {
            OSW_ERROR("armi i/o error: %s", ec.message().c_str());
            // The guard closes the transaction.
            throw boost::system::system_error(ec);
        }
        OSW_debugOut(0, "%s() %s", "operator()", doneText);
        if (then) {
            then();
        }
        queue.closeTransaction();
    });
    ((*m_nadAdapterProxy).*call)(std::move(done));
}

bool TelSGServiceImpl::roamingNow() const {
    return isRoaming() || static_cast<Status>(m_internetConnectionStatus) == Status::connectedRoaming;
}

bool TelSGServiceImpl::connectPermitted() const {
    return m_dataConnectionPermitted &&
           (!roamingNow() || m_roamingDataConnectionPermission ==
                                 communication::telephoneSG::RoamingPermissionStatus::PERMITTED);
}

bool TelSGServiceImpl::connectionUpOrComing() const {
    return isDataConnectionUp() || static_cast<Status>(m_internetConnectionStatus) == Status::connecting;
}

// Every connect looks at the permissions when it starts, not only when it was queued (a forbid
// may have come in between); the WCC peer's connect too, which used to pass without them.
bool TelSGServiceImpl::connectForbidden(const char* what) {
    if (connectPermitted()) {
        return false;
    }
    OSW_debugOut(0, "TelSGServiceImpl::%s() %s - impossible - not permitted", "operator()", what);
    m_internetConnectionQueue.closeTransaction();
    return true;
}

// A connect that the modem answers while a forbid stands (it came while the connect was under
// way, before the modem reported it) is taken down again.
void TelSGServiceImpl::connectModem(const char* doneText) {
    callModem(m_internetConnectionQueue, &NadAdapterProxy::connectInternet, doneText, [this] {
        if (!connectPermitted()) {
            internetGatewayRequestDisconnect();
        }
    });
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
                       1, "connectInternet",
                       [this] {
                           if (connectForbidden("autoconnectInternet")) {
                               return;
                           }
                           switch (static_cast<Status>(m_internetConnectionStatus)) {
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
                                   OSW_debugOut(0, "%s() Autoconnect internet - start operation",
                                                "operator()");
                                   connectModem("Autoconnecting internet finished");
                                   break;
                               default:
                                   OSW_debugOut(
                                       0, "TelSGServiceImpl::%s() autoconnectInternet - impossible state",
                                       "operator()");
                                   m_internetConnectionQueue.closeTransaction();
                                   break;
                           }
                       },
                       nullptr)) {
            OSW_debugOut(
                0, "TelSGServiceImpl::autoconnectInternet ( OperationNotSupported(OPERATION PENDING) )");
        }
    }
    arm(m_autoConnectTimer, 5, &TelSGServiceImpl::autoconnectInternet);
}

void TelSGServiceImpl::internetGatewayRequestConnect() {
    if (m_requestNetworkProviderListOperationProgress) {
        OSW_debugOut(0,
                     "TelSGServiceImpl::internetGatewayRequestConnect -  OperationNotSupported - "
                     "RequestNetworkProviderList Operation in Progress");
        return;
    }
    if (m_offlineMode) {
        OSW_debugOut(
            0, "TelSGServiceImpl::internetGatewayRequestConnect -  OperationNotSupported - OfflineMode");
        return;
    }
    bool opened = m_internetConnectionQueue.openOwnTransaction(
        1, "connectInternet",
        [this] {
            if (connectForbidden("WCC connect Internet")) {
                return;
            }
            if (static_cast<Status>(m_internetConnectionStatus) == Status::connecting) {
                OSW_debugOut(0,
                             "TelSGServiceImpl::%s() WCC connect Internet - impossible - now is connecting",
                             "operator()");
                m_internetConnectionQueue.closeTransaction();
                return;
            }
            OSW_debugOut(0, "TelSGServiceImpl::%s() internetGatewayRequestConnect - start operation",
                         "operator()");
            connectModem("WCC connect internet finished");
        },
        nullptr);
    if (!opened) {
        OSW_debugOut(
            0,
            "TelSGServiceImpl::internetGatewayRequestConnect ( OperationNotSupported(OPERATION PENDING) )");
    }
}

void TelSGServiceImpl::internetGatewayRequestDisconnect() {
    // A connect waiting in the queue would only come before the disconnect; dropped, a waiting
    // disconnect is the last of the connection's transactions and takes this one with it.
    m_internetConnectionQueue.cancelOwnTransactions(1, "connectInternet");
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
