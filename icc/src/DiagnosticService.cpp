/*
 * Turns the reports of other daemons into messages to the vehicle-side processor. Handlers copy
 * reported values into the status record that RpmsgProxy owns, then call its send methods. Several
 * of those take no arguments, so a value has to be in the record before the send that should carry
 * it. The record outlives each call, and a field that a report leaves out keeps its earlier value.
 * One-off requests and IP addresses bypass the record and go to the proxy as arguments.
 */
#include "icc/src/DiagnosticService.h"

#include <algorithm>
#include <vector>

#include "debug/OSW_debug.h"
#include "icc/src/IccPlatform.h"
#include "icc/src/RpmsgProxy.h"

DiagnosticService::DiagnosticService(tarn::armi::Acceptor& acceptor, icc::RpmsgProxy& rpmsgProxy)
    : DiagnosticServiceBase(acceptor), m_rpmsgProxy(rpmsgProxy) {}

// One key announces a whole group: operatorName brings the seven network fields with it,
// signalRssi brings signalBars. A report with both groups sends the network information twice, the
// first time with the new cell data but the previous signal values. A report with homeProviderName
// alone updates the name and sends nothing from here.
void DiagnosticService::updateCellularNetworkStatus(const util::ParcelCollection& status) {
    auto& s = m_rpmsgProxy.status();
    if (status.contains("homeProviderName")) {
        m_rpmsgProxy.setProviderName(icc::RpmsgProxy::HomeProvider,
                                     status.get<std::string>("homeProviderName"));
    }
    if (status.contains("operatorName")) {
        m_rpmsgProxy.setProviderName(icc::RpmsgProxy::Operator, status.get<std::string>("operatorName"));
        // All seven are read before any is stored.
        uint16_t mcc = status.get<uint16_t>("mcc");
        uint16_t mnc = status.get<uint16_t>("mnc");
        uint16_t lac = status.get<uint16_t>("lac");
        uint32_t cellId = status.get<uint32_t>("cellId");
        uint8_t serviceStatus = status.get<uint8_t>("serviceStatus");
        bool roaming = status.get<bool>("isRoaming");
        uint8_t connectionType = status.get<uint8_t>("connectionType");
        s.mcc = mcc;
        s.mnc = mnc;
        s.lac = lac;
        s.cellId = cellId;
        s.serviceStatus = serviceStatus;
        s.isRoaming = roaming;
        s.connectionType = connectionType;
        m_rpmsgProxy.sendNetworkSignalInformation();
    }
    if (status.contains("signalRssi")) {
        // Both values are read before either is stored, as with the network fields above.
        uint8_t rssi = status.get<uint8_t>("signalRssi");
        uint8_t bars = status.get<uint8_t>("signalBars");
        s.signalRssi = rssi;
        s.signalBars = bars;
        m_rpmsgProxy.sendNetworkSignalInformation();
    }
}

// Ends in one sendBthStatus whatever the report held, even if it was empty. The control line state
// is not stored here; it goes out at once in a message of its own, ahead of the general status.
void DiagnosticService::updateBthfStatus(const util::ParcelCollection& status) {
    auto& s = m_rpmsgProxy.status();
    if (status.contains("ctrlLineActivated")) {
        m_rpmsgProxy.sendStatusCtrlLineBTH(status.get<bool>("ctrlLineActivated"));
    }
    if (status.contains("btAddress")) {
        // A report with btAddress must carry paired as well, since it is read here without a
        // contains check.
        bool paired = status.get<bool>("paired");
        const auto& address = status.get<std::vector<uint8_t>>("btAddress");
        if (address.size() < s.bthAddress.size()) {
            // Never read past the reported bytes: the stored address stays.
            OSW_ERROR("handset address of %u bytes refused", static_cast<unsigned>(address.size()));
        } else {
            // Copies as many bytes as the record's array holds; surplus bytes of a longer address
            // are ignored.
            std::copy_n(address.begin(), s.bthAddress.size(), s.bthAddress.begin());
        }
        // Also reached after a refused address, so the pairing flag follows the report while the
        // old address stays.
        s.bthPaired = paired;
    } else if (status.contains("paired")) {
        s.bthPaired = status.get<bool>("paired");
        // Without an address in the report, unpairing wipes the stored one, while paired = true
        // leaves it as it was.
        if (!s.bthPaired) {
            s.bthAddress.fill(0);
        }
    }
    if (status.contains("connected")) {
        s.bthConnected = status.get<bool>("connected");
    }
    if (status.contains("bthInCradle")) {
        s.bthInCradle = status.get<bool>("bthInCradle");
    }
    m_rpmsgProxy.sendBthStatus();
}

// The connection flag is stored before sendTelSGStatus and the level before sendSignalStrength.
// Both messages go out on every call, even when nothing changed.
void DiagnosticService::updateBtHuStatus(bool connected, uint8_t signalLevel) {
    OSW_debugOut(0, "DiagnosticService::%s() connected: %u: signal level: %u", "updateBtHuStatus",
                 static_cast<unsigned>(connected), signalLevel);
    m_rpmsgProxy.status().huConnected = connected;
    m_rpmsgProxy.sendTelSGStatus();
    m_rpmsgProxy.status().huSignalLevel = signalLevel;
    m_rpmsgProxy.sendSignalStrength();
}

void DiagnosticService::updateBtPhStatus(bool connected, uint8_t signalLevel) {
    OSW_debugOut(0, "DiagnosticService::%s() connected: %u: signal level: %u", "updateBtPhStatus",
                 static_cast<unsigned>(connected), signalLevel);
    m_rpmsgProxy.sendTelSGStatus();
    m_rpmsgProxy.status().phoneSignalLevel = signalLevel;
    m_rpmsgProxy.sendSignalStrength();
}

// Sends the connection status on every report, but the signal strength only when the level differs
// from the stored one.
void DiagnosticService::updateWlanStatus(bool connected, int32_t signalLevel, uint32_t linkRate) {
    OSW_debugOut(0, "DiagnosticService::%s() connected: %u: signal level: %d, rate: %u", "updateWlanStatus",
                 static_cast<unsigned>(connected), signalLevel, linkRate);
    // Keeps the low byte and reads it as signed: -60 is 0xFFFFFFC4, the mask leaves 0xC4 (196),
    // and the cast gives -60 again.
    auto level = static_cast<int8_t>(static_cast<uint8_t>(signalLevel & 0xff));
    if (!connected) {
        // A lost link gets this fixed level whatever was reported, so repeated reports of a lost
        // link compare equal below and send the signal strength just once.
        level = -127;
        linkRate = 0;
    }
    auto& s = m_rpmsgProxy.status();
    s.wlanConnected = connected;
    s.wlanRate = linkRate;
    m_rpmsgProxy.sendTelSGStatus();
    // Compares the level alone; a changed rate is already in the record by now, ahead of
    // sendTelSGStatus.
    if (level == s.wlanSignalLevel) {
        return;
    }
    s.wlanSignalLevel = level;
    m_rpmsgProxy.sendSignalStrength();
}

// Acts on simInserted only; a report without that key changes nothing and sends nothing.
void DiagnosticService::updateNadStatus(const util::ParcelCollection& status) {
    if (status.contains("simInserted")) {
        m_rpmsgProxy.status().simInserted = status.get<bool>("simInserted");
        m_rpmsgProxy.sendTelSGStatus();
    }
}

void DiagnosticService::requestUserDataErase(const std::string& trigger) {
    OSW_debugOut(0, "%s() Erasing user data, triggered from [%s]", "requestUserDataErase", trigger.c_str());
    // The trigger text goes along as the detail of the platform request; the reset request that
    // follows carries a fixed text instead.
    icc::platform::eraseUserData(trigger);
    m_rpmsgProxy.sendResetRequest("USER DATA ERASE requested!");
}

void DiagnosticService::enableAntennaSwitch(bool state) {
    OSW_debugOut(0, "%s() state: %u", "enableAntennaSwitch", static_cast<unsigned>(state));
    m_rpmsgProxy.controlAntennaSwitch(state);
}

void DiagnosticService::bthPairingStatus(uint8_t status) {
    OSW_debugOut(0, "DiagnosticService::%s() status: %u", "bthPairingStatus", status);
    m_rpmsgProxy.sendBthPairingStatus(status);
}

void DiagnosticService::wanIpAddresses(WanConnectionType type, std::string ipv4, std::string ipv6) {
    OSW_debugOut(0, "%s() type: %d, v: %s, v6: %s", "wanIpAddresses", static_cast<int>(type), ipv4.c_str(),
                 ipv6.c_str());
    // Reduces the connection type to a flag: OtherWanConnection becomes 1, every other type 0.
    m_rpmsgProxy.sendIpAddressesInformation(type == OtherWanConnection ? 1 : 0, ipv4, ipv6);
}

// Connection and accept errors are only logged; the status record keeps its last values.
void DiagnosticService::onConnectionError(tarn::armi::Transport&, const tarn::armi::ErrorCode& ec) {
    OSW_ERROR("service connection error: %s", ec.message().c_str());
}

void DiagnosticService::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_ERROR("service accept failed: %s", ec.message().c_str());
}
