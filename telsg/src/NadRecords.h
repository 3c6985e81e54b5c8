#pragma once

// The TelSG telephone records and the modem adapter's records, one into the other, and how a
// modem adapter status reads as a TelSG answer.

#include <string>
#include <vector>

#include "proxies/NadAdapterInterface.h"
#include "proxies/NadTypes.h"
#include "telsg/gen/ConnectivityTypes.h"
#include "telsg/gen/TelSGEnums.h"
#include "telsg/gen/TelephoneSGTypes.h"

namespace telsg {

// The OperationNotSupported text of statuses 4 to 7 ("" for 4); nullptr for any other status.
const char* notSupportedReason(nad::Status status);

// The result a setting reports: 0 and 1 succeed, 2 is the device's failure, 5 and 6 the
// network's, anything else a plain failure.
communication::telephoneSG::TelSGProcessResult::type settingResult(nad::Status status);

communication::telephoneSG::RoamingPermissionStatus::type toPermission(bool allowed);

NadAdapterInterface::CallForwardingConfiguration toNad(
    const communication::telephoneSG::CallForwardingConfiguration& configuration);
communication::telephoneSG::CallForwardingConfiguration toTelSG(
    const NadAdapterInterface::CallForwardingConfiguration& configuration);

std::vector<communication::telephoneSG::NetworkOperatingModeInfo> toTelSG(
    const std::vector<NadAdapterInterface::NetworkOperatingModeExtended>& modes);
std::vector<communication::telephoneSG::NetworkProvider> toTelSG(
    const std::vector<NadAdapterInterface::NetworkProvider>& providers);

// The access point as the modem adapter takes it; PDP types outside 0 to 3 become IPv4.
NadAdapterInterface::ProviderConnectionConfiguration toNad(
    const communication::connectivity::InternetAccessPoint& iap);
// All zero and empty but the access point's id: what clears the modem's access point.
NadAdapterInterface::ProviderConnectionConfiguration emptyConfiguration(
    const communication::connectivity::InternetAccessPoint& iap);

// A network provider id: 5 or 6 characters starting with a decimal number. Empty when valid,
// else why not.
std::string providerIdError(const std::string& id);

}  // namespace telsg
