/*
 * Supplies the texts behind the Bluetooth events and builds the connection event.
 * BtEvent::toString() prints the id from an idTexts array and appends what the matching details()
 * returns, each field written as a space, a label and a value in brackets. The details functions
 * fetch parcels by name and type, so whoever fills an event has to use the same names and types as
 * the code here.
 */
#include "bt/BtEvents.h"

#include <cstdio>
#include <vector>

#include "bt/BtAddress.h"
#include "bt/BtTypes.h"

namespace bt {
namespace detail {
namespace {

std::string field(const char* label, const std::string& value) {
    return std::string(" ") + label + "[" + value + "]";
}

std::string address(const util::ParcelCollection& parcels) {
    return field("addr", parcels.get<BtAddress>("btaddr").toString());
}

std::string hex(unsigned int value) {
    char text[16];
    // Sixteen characters are enough: a 32-bit value needs at most "0x", eight digits and the
    // terminating zero, 11 in all.
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

}  // namespace

const char* const BtDbTraits::idTexts[1] = {"Modified"};
// Entries stand in the order of the EventId values. The seventh belongs to id 6, the default id,
// which has no enumerator.
const char* const BtInquiryTraits::idTexts[7] = {"Cancelled", "Error", "RemoteDevice", "RemoteDeviceName",
                                                 "Success",   "Full",  "Uknown"};
const char* const ConnectionTraits::idTexts[3] = {"Connected", "Disconnected", "Uknown"};
const char* const BtSdpTraits::idTexts[3] = {"SDP Services", "SDP Failed", "Uknown"};
const char* const AudioTraits::idTexts[7] = {
    "EventIdSelectedCodec", "EventIdConnectionRequest",    "EventIdConnected", "EventIdDisconnected",
    "EventIdRemFeatures",   "EventIdDisconnectionRequest", "EventIdUnknown"};
const char* const PairingReqTraits::idTexts[2] = {"SspPairingReq", "LegacyPairingReq"};

std::string BtDbTraits::details(const util::ParcelEvent<BtDbEvents, 12>&) {
    return std::string();
}

std::string BtInquiryTraits::details(const util::ParcelEvent<BtInquiryEvents, 2>& event) {
    const auto id = event.getEventId();
    // Only these two ids print a device's parcels. The others, such as Full, return early and need
    // no parcels.
    if (id != BtInquiryEvents::RemoteDevice && id != BtInquiryEvents::RemoteDeviceName) {
        return std::string();
    }
    const auto& parcels = event.getParcels();
    return address(parcels) + field("name", parcels.get<std::string>("btname")) +
           field("btcod", hex(parcels.get<unsigned int>("btcod")));
}

std::string ConnectionTraits::details(const util::ParcelEvent<ConnectionEvents, 3>& event) {
    const auto id = event.getEventId();
    // Ids outside the enum, including the default 2, print no details, so such an event can be
    // printed while empty.
    if (id != ConnectionEvents::Connected && id != ConnectionEvents::Disconnected) {
        return std::string();
    }
    const auto& parcels = event.getParcels();
    return address(parcels) + field("status", btStatusToString(parcels.get<unsigned long>("btstatus"))) +
           field("errcode", btErrCodeToString(parcels.get<unsigned char>("errcode"))) +
           field("profile", toString(parcels.get<BtProfile>("profile"))) +
           field("devtype", toString(parcels.get<RemoteDeviceType>("devtype")));
}

std::string BtSdpTraits::details(const util::ParcelEvent<BtSdpEvents, 4>& event) {
    const auto& parcels = event.getParcels();
    switch (event.getEventId()) {
        case BtSdpEvents::Services: {
            std::string services;
            // Each name brings its own leading space, so two services give "services[
            // HfAudioGateway PbapServer]" and an empty list gives "services[]".
            for (auto service : parcels.get<std::vector<SdpServiceClass>>("services")) {
                services += std::string(" ") + toString(service);
            }
            return address(parcels) + field("services", services);
        }
        case BtSdpEvents::Failed:
            return address(parcels);
        default:
            return std::string();
    }
}

std::string AudioTraits::details(const util::ParcelEvent<AudioEvents, 7>& event) {
    const auto& parcels = event.getParcels();
    // The address is optional here, so its presence is checked before it is read.
    return parcels.contains("btaddr") ? address(parcels) : std::string();
}

std::string PairingReqTraits::details(const util::ParcelEvent<PairingReqEvents, 6>& event) {
    const auto& parcels = event.getParcels();
    // The number is the pairing's passkey and is never logged.
    if (event.getEventId() == PairingReqEvents::SspPairingReq) {
        return field("number", "******");
    }
    // Every id except SspPairingReq gets here, the default one too, so the event needs a "pinlen"
    // parcel before it is printed.
    return field("pinlen", std::to_string(parcels.get<unsigned char>("pinlen")));
}

}  // namespace detail
ConnectionEvent makeConnectionEvent(ConnectionEvents::EventId id, const BtAddress& address,
                                    unsigned long status, uint8_t errCode, BtProfile profile,
                                    RemoteDeviceType type) {
    ConnectionEvent event(id);
    auto& parcels = event.getParcels();
    // These five names and types are the ones ConnectionTraits::details() asks for, so both places
    // must change together.
    parcels.add<BtAddress>("btaddr") = address;
    parcels.add<unsigned long>("btstatus") = status;
    parcels.add<uint8_t>("errcode") = errCode;
    parcels.add<BtProfile>("profile") = profile;
    parcels.add<RemoteDeviceType>("devtype") = type;
    return event;
}

}  // namespace bt
