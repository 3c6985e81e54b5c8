// Events that the modem service broadcasts: connection and remote-SIM client events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxies/SystemLink.h"
#include "util/event/ParcelEvent.h"

namespace nad {

class ConnectionEvents {
public:
    enum EventId : int32_t {
        EventIdInternetConnectionSignalStrength = 0,
        EventIdInternetConnectionNetworkType = 1,
        EventIdInternetConnectionStatus = 2,
        EventIdInternetConnectionDnsConfiguration = 3,
        EventIdInternetConnectionDataVolumePackageStatus = 4,
        EventIdInternetConnectionDataVolumeRoamingPackageStatus = 5,
        EventIdSimStateChanged = 6,
        EventIdInternetAccessPointChanged = 7,
        EventIdIPConfigurationChanged = 8,
        EventIdUssdCodeResult = 9,
        EventIdLocalSimPresenceChanged = 10,
        EventIdRsapReady = 11,
        EventIdSimIdReady = 12,
        EventIdDataConnectionPermissionsReady = 13,
        EventIdNewLocalSim = 14,
        EventIdPinReenter = 15,
    };
};

class ConnectionEvent : public util::ParcelEvent<ConnectionEvents, 8> {
public:
    // Id 16, one past the last: an event about to be read.
    ConnectionEvent();
    explicit ConnectionEvent(EventId id);

    std::shared_ptr<util::Event> clone() const override;
    const char* getClassName() const override;
    const char* getEventIdAsStr() const override;
    // "id[<name>]" and the items of the id; a missing or mistyped key throws.
    std::string toString() const override;
};

}  // namespace nad

namespace sap {

class RsapClientEvents {
public:
    enum EventId : int32_t { connStatus = 0 };
};

class RsapClientEvent : public util::ParcelEvent<RsapClientEvents, 16> {
public:
    RsapClientEvent();
    explicit RsapClientEvent(EventId id);

    std::shared_ptr<util::Event> clone() const override;
    const char* getClassName() const override;
    const char* getEventIdAsStr() const override;
    std::string toString() const override;
};

}  // namespace sap
