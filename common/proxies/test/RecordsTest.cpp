/*
 * Checks the data types that the head unit and modem interfaces exchange: their encoded bytes, the
 * texts of their enums and the events they carry. Records are encoded and compared with bytes put
 * together by hand, and two types are also decoded again to show what survives the trip. Events
 * hold named, typed parcels next to an id; their text depends on the id and on the parcels which
 * that id calls for. The tests share no state, and the byte helpers come from wiretest.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "proxies/HuAdapterInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "util/event/WireTestBytes.h"

using namespace wiretest;

namespace {

TEST(Records, WireSizes) {
    HuAdapterInterface::RssiAndLinkQuality figures;
    // A new record holds 65535 in its six figures, and each takes four bytes.
    EXPECT_EQ(encode(figures), u32(65535) + u32(65535) + u32(65535) + u32(65535) + u32(65535) + u32(65535));
    BTHDiagInfo info;
    std::strcpy(info.hw_nr, "12345");
    // The size does not depend on the text: hw_nr is written as a fixed array, with zeros after
    // the five digits and no length in front.
    EXPECT_EQ(encode(info).size(), 90u);
    EXPECT_EQ(encode(info).substr(0, 12), std::string("12345\0\0\0\0\0\0\0", 12));
    NadAdapterInterface::NetworkOperatingModeExtended mode{
        NadAdapterInterface::NetworkOperatingMode::Automatic, true};
    // The enum takes four bytes and the flag one, five in total.
    EXPECT_EQ(encode(mode), u32(4) + hex("01"));
    EXPECT_EQ(encode(nad::DataVolumeCounter()).size(), 18u);
}

TEST(Records, ProviderConnectionConfigurationDropsIdAndProviderName) {
    NadAdapterInterface::ProviderConnectionConfiguration config;
    // The id and the provider name get values other than their defaults, so that their loss in
    // encoding shows.
    config.iapID = 3;
    config.settingsID = 7;
    config.providerName = "Provider";
    config.accessPointName = "apn";
    config.pdpType = 1;
    config.isAlwaysConnect = true;
    std::string bytes = encode(config);
    // Neither the 3 nor "Provider" appears in the bytes, which begin with settingsID. The last of
    // the three flag bytes is isAlwaysConnect, the only flag set.
    EXPECT_EQ(bytes, u32(7) + str("") + str("apn") + str("") + str("") + str("") + hex("00") + str("") +
                         str("") + u32(1) + hex("00 00 01"));
    auto back = decode<NadAdapterInterface::ProviderConnectionConfiguration>(bytes);
    // The dropped fields come back with their default values, so a receiver can't learn them from
    // this record.
    EXPECT_EQ(back.iapID, 0);
    EXPECT_EQ(back.providerName, "");
    EXPECT_EQ(back.settingsID, 7);
    EXPECT_EQ(back.accessPointName, "apn");
    EXPECT_TRUE(back.isAlwaysConnect);
}

// Gives the text that operator<< writes, so that it can stand in the same table as the toString()
// results.
template <class E>
std::string streamed(E value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(Records, TextForms) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Casts reach values without an enumerator. The fallback text differs from type to type:
    // "INVALID", "unknown", "undefined" or a sentence. Some texts carry the type name and some do
    // not, and dataConnectionNotPermitted gets the fallback although it is a named value. Code
    // that compares these texts depends on each exact form.
    const Case cases[] = {
        {nad::toString(static_cast<nad::SimState>(3)), "SimState"},
        {nad::toString(static_cast<nad::SimState>(12)), "INVALID"},
        {nad::toString(static_cast<nad::ConnectionType>(41)), "nad::ConnectionType::UMTS"},
        {nad::toString(static_cast<nad::ConnectionType>(4)), "invalid connection type"},
        {nad::toString(static_cast<nad::InternetDataVolumePackageStatus>(255)),
         "InternetDataVolumePackageStatus::unknown"},
        {nad::toString(static_cast<nad::InternetDataVolumePackageStatus>(3)),
         "invalid internet data volume package status"},
        {nad::toString(nad::InternetConnectionStatus::roaminngNotPermitted),
         "InternetConnectionStatus::roaminngNotPermitted"},
        {nad::toString(nad::InternetConnectionStatus::dataConnectionNotPermitted),
         "invalid internet connection status"},
        {nad::toString(nad::SimPresence::unknown), "nad::SimPresence::unknown"},
        {nad::toString(static_cast<nad::SimPresence>(9)), "unknown"},
        {nad::toString(nad::ServiceStatus::PowerSaving), "nad::ServiceStatus::PowerSaving"},
        {sap::toString(sap::RsapClientConnStatus::unknown), "unknown"},
        {sap::toString(sap::RsapClientConnStatus::disconnecting), "disconnecting"},
        {sap::toString(sap::RsapClientDisconnectionReason::simMissing), "simMissing"},
        {rdp::toString(static_cast<rdp::DeviceSetting>(0)), "undefined"},
        {rdp::toString(static_cast<rdp::DeviceSetting>(7)), "undefined"},
        {streamed(rdp::DeviceSetting::useAsContactSource), "useAsContactSource"},
        {streamed(nad::RoamingPermissionStatus::PERMITTED), "nad::RoamingPermissionStatus::PERMITTED"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(Records, EventTexts) {
    // An event made without an id has id 16, which prints as unknown.
    EXPECT_EQ(nad::ConnectionEvent().getEventId(), 16);
    EXPECT_EQ(nad::ConnectionEvent().toString(), "id[Unknown]");
    EXPECT_EQ(sap::RsapClientEvent().toString(), "id[unknown]");
    nad::ConnectionEvent state(nad::ConnectionEvent::EventIdSimStateChanged);
    // add() returns a reference to the new parcel's value. toString() looks the parcel up by name,
    // so the name must match the one it expects for this id.
    state.getParcels().add<nad::SimState>("state") = nad::SimState::PinOk;
    EXPECT_EQ(state.toString(), "id[SimStateChanged], state[PinOk]");
    nad::ConnectionEvent dns(nad::ConnectionEvent::EventIdInternetConnectionDnsConfiguration);
    // The address is a number with its first part in the highest byte: 10 << 24 | 1 prints as
    // 10.0.0.1.
    dns.getParcels().add<unsigned int>("primaryDnsServer") = (10u << 24) | 1u;
    dns.getParcels().add<unsigned int>("secondaryDnsServer") = 0;
    EXPECT_EQ(
        dns.toString(),
        "id[InternetConnectionDnsConfiguration], primaryDnsServer[10.0.0.1], secondaryDnsServer[0.0.0.0]");
    // This id has no text of its own, so the event prints as unknown and its parcel is left out.
    nad::ConnectionEvent ip(nad::ConnectionEvent::EventIdIPConfigurationChanged);
    ip.getParcels().add<std::string>("ipAddress") = "1.2.3.4";
    EXPECT_EQ(ip.toString(), "id[Unknown]");
    // toString() throws if a parcel that the id calls for is absent, so fill an event before
    // printing it.
    nad::ConnectionEvent missing(nad::ConnectionEvent::EventIdUssdCodeResult);
    EXPECT_THROW(missing.toString(), std::logic_error);
    sap::RsapClientEvent rsap(sap::RsapClientEvent::connStatus);
    rsap.getParcels().add<sap::RsapClientConnStatus>("status") = sap::RsapClientConnStatus::connected;
    EXPECT_EQ(rsap.toString(), "id[connStatus], status[connected]");
    EXPECT_STREQ(rsap.getClassName(), "RsapClientEvent");
}

TEST(Records, EventTravelsUnderItsRegisteredName) {
    auto event = std::make_shared<nad::ConnectionEvent>(nad::ConnectionEvent::EventIdSimIdReady);
    event->getParcels().add<std::string>("identity") = "8949";
    event->getParcels().add<bool>("isRemote") = true;
    // Encoding goes through a pointer to the base class, so the bytes must name the real type for
    // the decoder to build the same one.
    std::shared_ptr<util::Event> base = event;
    std::string bytes = encode(base);
    EXPECT_NE(bytes.find("nad::ConnectionEvent"), std::string::npos);
    auto back = decode<std::shared_ptr<util::Event>>(bytes);
    ASSERT_TRUE(back);
    // The static_cast below checks nothing itself; it relies on the decoded object being a
    // ConnectionEvent. The text shows "identity" under the label simId and the bool as 1.
    EXPECT_EQ(back->getClassId(), 8u);
    EXPECT_EQ(static_cast<nad::ConnectionEvent&>(*back).toString(),
              "id[SimIdReady], simId[8949], isRemote[1]");
}

}  // namespace
