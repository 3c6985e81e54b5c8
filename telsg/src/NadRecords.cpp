/*
 * Conversion functions between the TelSG telephone and connectivity records and the modem
 * adapter's, with no shared state and no required order of calls. Values bound for the modem go
 * through the toNad overloads, its answers come back through the toTelSG ones, field by field.
 * Enum values cross by number, so the enums on both sides must stay numbered alike; the PDP type
 * alone is shifted by one. The other functions read a modem status or check a provider id.
 */
#include "telsg/src/NadRecords.h"

#include <stdexcept>

namespace tsg = communication::telephoneSG;
namespace conn = communication::connectivity;
using Nad = NadAdapterInterface;

namespace telsg {

// The pointer itself carries the answer: null means the status is none of the four. The texts are
// string literals, so they stay valid and nobody frees them.
const char* notSupportedReason(nad::Status status) {
    switch (status) {
        case nad::Status::NotSupported:
            return "";
        case nad::Status::NoSim:
            return "NO SIM";
        case nad::Status::NoNetwork:
            return "NO NETWORK";
        case nad::Status::SimPinRequired:
            return "SIM PIN REQUIRED";
        default:
            return nullptr;
    }
}

// SimPinRequired and NotSupported end in the default as a plain FAILURE, although
// notSupportedReason has a text for each; a caller that wants the text asks for it separately.
tsg::TelSGProcessResult::type settingResult(nad::Status status) {
    switch (status) {
        case nad::Status::Ok:
        case nad::Status::Active:
            return tsg::TelSGProcessResult::SUCCESS;
        case nad::Status::Inactive:
            return tsg::TelSGProcessResult::FAILURE_DEVICE;
        case nad::Status::NoSim:
        case nad::Status::NoNetwork:
            return tsg::TelSGProcessResult::FAILURE_NETWORK;
        default:
            return tsg::TelSGProcessResult::FAILURE;
    }
}

tsg::RoamingPermissionStatus::type toPermission(bool allowed) {
    return allowed ? tsg::RoamingPermissionStatus::PERMITTED : tsg::RoamingPermissionStatus::NOT_PERMITTED;
}

Nad::CallForwardingConfiguration toNad(const tsg::CallForwardingConfiguration& configuration) {
    Nad::CallForwardingConfiguration out;
    out.forwardingType =
        static_cast<Nad::CallForwardingType>(static_cast<int32_t>(configuration.forwardingType));
    out.isEnabled = configuration.isEnabled;
    out.toMailbox = configuration.toMailbox;
    out.forwardingNumber = configuration.forwardingNumber;
    return out;
}

tsg::CallForwardingConfiguration toTelSG(const Nad::CallForwardingConfiguration& configuration) {
    tsg::CallForwardingConfiguration out;
    out.forwardingType =
        static_cast<tsg::CallForwardingType::type>(static_cast<int32_t>(configuration.forwardingType));
    out.isEnabled = configuration.isEnabled;
    out.toMailbox = configuration.toMailbox;
    out.forwardingNumber = configuration.forwardingNumber;
    // Assigning a field leaves its isset flag alone, so the flags are raised by hand; a field
    // added above needs its flag here too.
    out.isset.forwardingType = out.isset.isEnabled = out.isset.toMailbox = out.isset.forwardingNumber = true;
    return out;
}

std::vector<tsg::NetworkOperatingModeInfo> toTelSG(
    const std::vector<Nad::NetworkOperatingModeExtended>& modes) {
    std::vector<tsg::NetworkOperatingModeInfo> out;
    for (const auto& mode : modes) {
        tsg::NetworkOperatingModeInfo info;
        info.operatingMode =
            static_cast<tsg::NetworkOperatingModeType::type>(static_cast<int32_t>(mode.operatingMode));
        info.isCurrentlySelected = mode.isCurrentlySelected;
        info.isset.operatingMode = info.isset.isCurrentlySelected = true;
        out.push_back(info);
    }
    return out;
}

std::vector<tsg::NetworkProvider> toTelSG(const std::vector<Nad::NetworkProvider>& providers) {
    std::vector<tsg::NetworkProvider> out;
    for (const auto& provider : providers) {
        tsg::NetworkProvider p;
        p.id = provider.id;
        p.name = provider.name;
        p.isSelectable = provider.isSelectable;
        p.networkMode = static_cast<tsg::NetworkOperatingModeType::type>(provider.networkMode);
        p.isSelected = provider.isSelected;
        p.isset.id = p.isset.name = p.isset.isSelectable = p.isset.networkMode = p.isset.isSelected = true;
        out.push_back(p);
    }
    return out;
}

// The adapter's providerName takes providerSubSetName, which toConnectivity fills from a setting's
// connectionSetName; the setting's own providerName arrives as providerConnectionName.
Nad::ProviderConnectionConfiguration toNad(const conn::InternetAccessPoint& iap) {
    const conn::ProviderConnectionSetting& s = iap.connectionSettings;
    Nad::ProviderConnectionConfiguration out;
    out.iapID = iap.accessPointID;
    out.settingsID = s.settingsID;
    out.providerName = s.providerSubSetName;
    out.providerConnectionName = s.providerConnectionName;
    out.accessPointName = s.accessPointName;
    out.dialString = s.dialString;
    out.userID = s.userID;
    out.password = s.password;
    out.autoDNS = s.autoDNS;
    out.primaryDNSServerAddress = s.primaryDNSServerAddress;
    out.secondaryDNSServerAddress = s.secondaryDNSServerAddress;
    // The adapter counts PDP types from 1: 0 becomes 1 and 3 becomes 4, while -1 or 7 falls back
    // to 1.
    int32_t pdp = static_cast<int32_t>(s.pdpType);
    out.pdpType = pdp >= 0 && pdp <= 3 ? pdp + 1 : 1;
    out.isAvailable = iap.isAvailable;
    out.isConfigured = iap.isConfigured;
    out.isAlwaysConnect = iap.isAlwaysConnect;
    return out;
}

// Relies on the record's own defaults for every field but the id.
Nad::ProviderConnectionConfiguration emptyConfiguration(const conn::InternetAccessPoint& iap) {
    Nad::ProviderConnectionConfiguration out;
    out.iapID = iap.accessPointID;
    return out;
}

std::string providerIdError(const std::string& id) {
    if (id.size() != 5 && id.size() != 6) {
        return "length";
    }
    // Only whether std::stoi throws matters, its number is dropped: "abcde" returns the
    // exception's text, "12abc" passes because parsing stops at the first non-digit. Six
    // characters at most cannot overflow an int.
    try {
        (void)std::stoi(id, nullptr, 10);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace telsg
