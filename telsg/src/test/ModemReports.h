// The modem service's access-point and permission reports as the telephone service's tests send
// them: a home network 262/01 and its access point.
#pragma once

#include <cstdint>
#include <string>

#include "proxies/NadAdapterInterface.h"
#include "proxies/NadEvents.h"
#include "util/event/ParcelCollection.h"

namespace telsgtest {

// The codes stay those of the home network in both cases; roaming shows in isRoaming alone, so a
// reader that compared the codes would see no roaming.
inline void fillAccessPoint(util::ParcelCollection& p, const char* generation, bool roaming,
                            const char* apn) {
    p.add<uint16_t>("mnc") = 1;
    p.add<uint16_t>("mcc") = 262;
    p.add<uint16_t>("homeMnc") = 1;
    p.add<uint16_t>("homeMcc") = 262;
    p.add<bool>("isConnected") = false;
    p.add<bool>("isAvailable") = true;
    p.add<bool>("isConfigured") = true;
    p.add<bool>("alwaysConnectAutomatically") = false;
    p.add<bool>("isRoaming") = roaming;
    p.add<bool>("isAutoConfigured") = false;
    // A reference to the entry inside the parcel, so the fields set below end up in the report.
    auto& config = p.add<NadAdapterInterface::ProviderConnectionConfiguration>("connectionConfiguration");
    config.accessPointName = apn;
    // A text found nowhere else in the report, so that a search of the log for it is conclusive.
    config.password = "pw-never-logged";
    config.pdpType = 1;
    p.add<std::string>("deviceId") = "modem";
    p.add<std::string>("mobileNetworkGeneration") = generation;
    p.add<int>("inactivityTimeout") = 10;
    p.add<nad::DataVolumeCounter>("dataVolumeCounter");
    p.add<nad::InternetConnectionNetworkType>("mobileNetworkTechnology") =
        nad::InternetConnectionNetworkType::LTE;
}

// The keys are texts, and both spellings, Permition and Permission, belong to the report. The
// network's own roaming permission is fixed, so a test varies just the two arguments.
inline void fillPermissions(util::ParcelCollection& p, bool data, nad::RoamingPermissionStatus roaming) {
    p.add<bool>("dataConnectionPermition") = data;
    p.add<nad::RoamingPermissionStatus>("roamingDataConnectionPermition") = roaming;
    p.add<nad::RoamingPermissionStatus>("networkRoamingPermission") = nad::RoamingPermissionStatus::PERMITTED;
}

}  // namespace telsgtest
