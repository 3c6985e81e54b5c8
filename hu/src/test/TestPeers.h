#pragma once

// Addresses and small stand-ins that the hu tests share.

#include <cstdint>
#include <string>
#include <vector>

#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "hu/src/HfRouter.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HfgPeer.h"

namespace hutest {

// The head unit's and the handset's links on the kit.
const BD_ADDR kHeadUnit = btkit::makeAddress(0x00, 0x0B, 0x0C, 0x0D, 0x0E, 0x01);
const BD_ADDR kHandset = btkit::makeAddress(0x00, 0x0B, 0x0C, 0x0D, 0x0E, 0x02);
// The handset's serial-port service.
const char* const kHandsetService = "QX APD";
// A head unit that does not offer codec negotiation.
constexpr uint32_t kNoCodecNegotiation = btkit::kUnitFeatures & ~0x80u;

// Devices as the unit's database knows them.
const bt::BtAddress kPhone("00:11:22:33:44:55");
const bt::BtAddress kGatewayPhone("00:1A:7D:DA:71:13");
const bt::BtAddress kSim("02:5A:C3:97:53:18");
const bt::BtAddress kUnitAddress("00:1A:2B:3C:4D:5E");

// A hands-free router whose call state the test sets.
class CallRouter : public HfRouter {
public:
    using HfRouter::HfRouter;
    bool isAnyCall() const override { return call; }
    bool call = false;
};

// A gateway service's report that its link of the profile to the device came up or went down.
inline bt::ConnectionEvent profileLinkEvent(bt::ConnectionEvents::EventId id, bt::BtProfile profile,
                                            const bt::BtAddress& address = kGatewayPhone) {
    bt::ConnectionEvent event(id);
    event.getParcels().add<bt::BtAddress>("btaddr") = address;
    event.getParcels().add<unsigned long>("btstatus") = 0;
    event.getParcels().add<uint8_t>("errcode") = 0;
    event.getParcels().add<bt::BtProfile>("profile") = profile;
    return event;
}

inline std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace hutest
