/*
 * Checks the Bluetooth events from three sides: their identity and clones, their texts, and the
 * bytes they become on the wire. The wire tests put the expected bytes together from small helpers
 * and encode through a shared_ptr to util::Event, so the registered names take part as they do for
 * real traffic. The expected strings are the format itself, which means that a renamed parcel, a
 * changed type or a new registration name shows up here as a failed comparison.
 */
#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>
#include <functional>
#include <vector>

#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "util/event/WireTestBytes.h"

using namespace wiretest;

namespace {

// Adds the five parcels that a connection event's text reads, with exactly the types it asks for.
// The text test and the wire test share it.
void fillConnection(util::ParcelCollection& p) {
    p.add<bt::BtAddress>("btaddr") = bt::BtAddress("0A:1B:2C:3D:4E:5F");
    p.add<unsigned long>("btstatus") = 0;
    p.add<unsigned char>("errcode") = 0;
    p.add<bt::BtProfile>("profile") = bt::BtProfile::HF;
    p.add<bt::RemoteDeviceType>("devtype") = bt::RemoteDeviceType::mobile;
}

TEST(BtEvents, ClassIdsNamesAndDefaults) {
    struct Case {
        // Held by the base type, so the checks below go through the virtual functions.
        std::shared_ptr<util::Event> event;
        unsigned int classId;
        const char* className;
    };
    const Case cases[] = {
        {std::make_shared<bt::BtInquiryEvent>(), 2, "BtInquiryEvent"},
        {std::make_shared<bt::ConnectionEvent>(), 3, "bt::ConnectionEvent"},
        {std::make_shared<bt::BtSdpEvent>(), 4, "SdpEvent"},
        {std::make_shared<bt::PairingReqEvent>(), 6, "PairingReqEvent"},
        {std::make_shared<bt::AudioEvent>(), 7, "AudioEvent"},
        {std::make_shared<bt::BtDbEvent>(), 12, "BtDbEvent"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event->getClassId(), c.classId) << c.className;
        EXPECT_STREQ(c.event->getClassName(), c.className);
        // The copy must answer with the same class id and name, which fails if clone() builds
        // another type.
        auto clone = c.event->clone();
        EXPECT_EQ(clone->getClassId(), c.classId);
        EXPECT_STREQ(clone->getClassName(), c.className);
    }
    // Texts read their parcels with typed gets: the pairing text needs "pinlen".
    bt::PairingReqEvent pairing;
    pairing.getParcels().add<unsigned char>("pinlen");
    EXPECT_EQ(pairing.toString(), "id[Unknown] pinlen[0]");
    // Both classes default to id 2. The connection table has a third entry for it, while the
    // pairing table stops after two and gives the fallback seen above. No parcels are needed,
    // since the details are empty for this id.
    EXPECT_EQ(bt::ConnectionEvent().toString(), "id[Uknown]");
    EXPECT_EQ(bt::BtDbEvent(bt::BtDbEvents::Modified).toString(), "id[Modified]");
}

TEST(BtEvents, Texts) {
    struct Case {
        // Building the event inside a function lets events of different classes share one table.
        std::function<std::string()> make;
        const char* text;
    };
    const Case cases[] = {
        {[] {
             bt::ConnectionEvent e(bt::ConnectionEvents::Connected);
             fillConnection(e.getParcels());
             return e.toString();
         },
         "id[Connected] addr[0A:1B:2C:3D:4E:5F] status[SUCCESS] errcode[NO_ERROR] profile[HF] "
         "devtype[mobile]"},
        {[] { return bt::ConnectionEvent(static_cast<bt::ConnectionEvents::EventId>(9)).toString(); },
         "id[Unknown]"},
        {[] {
             bt::PairingReqEvent e(bt::PairingReqEvents::LegacyPairingReq);
             e.getParcels().add<unsigned char>("pinlen") = 4;
             return e.toString();
         },
         "id[LegacyPairingReq] pinlen[4]"},
        {[] {
             bt::PairingReqEvent e(bt::PairingReqEvents::SspPairingReq);
             // The parcel holds a real value to show that it does not reach the text, which has a
             // fixed row of asterisks.
             e.getParcels().add<unsigned int>("number") = 12345;
             return e.toString();
         },
         "id[SspPairingReq] number[******]"},
        {[] {
             bt::BtSdpEvent e(bt::BtSdpEvents::Services);
             e.getParcels().add<bt::BtAddress>("btaddr");
             // The names are expected in list order, each after a space.
             e.getParcels().add<std::vector<bt::SdpServiceClass>>("services") = {
                 bt::SdpServiceClass::HfAudioGateway, bt::SdpServiceClass::PbapServer};
             return e.toString();
         },
         "id[SDP Services] addr[00:00:00:00:00:00] services[ HfAudioGateway PbapServer]"},
        {[] {
             bt::BtSdpEvent e(bt::BtSdpEvents::Services);
             e.getParcels().add<bt::BtAddress>("btaddr");
             // An added but unassigned list is empty, and its field is still printed.
             e.getParcels().add<std::vector<bt::SdpServiceClass>>("services");
             return e.toString();
         },
         "id[SDP Services] addr[00:00:00:00:00:00] services[]"},
        {[] {
             bt::BtInquiryEvent e(bt::BtInquiryEvents::RemoteDevice);
             e.getParcels().add<bt::BtAddress>("btaddr") = bt::BtAddress("01:02:03:04:05:06");
             e.getParcels().add<std::string>("btname") = "Phone";
             // Given with capital digits, but the text has them in lower case.
             e.getParcels().add<unsigned int>("btcod") = 0x5A020C;
             return e.toString();
         },
         "id[RemoteDevice] addr[01:02:03:04:05:06] name[Phone] btcod[0x5a020c]"},
        {[] { return bt::BtInquiryEvent(bt::BtInquiryEvents::Full).toString(); }, "id[Full]"},
        {[] {
             bt::AudioEvent e(bt::AudioEvents::EventIdConnected);
             // With the parcel present the address is printed, here as all zeros because nothing
             // was assigned. The next case adds none and prints the id alone.
             e.getParcels().add<bt::BtAddress>("btaddr");
             return e.toString();
         },
         "id[EventIdConnected] addr[00:00:00:00:00:00]"},
        {[] { return bt::AudioEvent(bt::AudioEvents::EventIdSelectedCodec).toString(); },
         "id[EventIdSelectedCodec]"},
        {[] { return bt::AudioEvent(static_cast<bt::AudioEvents::EventId>(7)).toString(); }, "id[UNKNOWN]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.make(), c.text);
    }
}

TEST(BtEvents, ConnectionEventWire) {
    auto event = std::make_shared<bt::ConnectionEvent>(bt::ConnectionEvents::Disconnected);
    fillConnection(event->getParcels());
    // Replaces the zero from fillConnection(), so the place and width of the status can be told
    // apart from the zero bytes around it.
    event->getParcels().get<unsigned long>("btstatus", false) = 15;
    // The registered name and the object number come first, then the 32-bit id and the parcel
    // count as 64 bits, here 5. The parcels follow sorted by name, not in the order they were
    // added, so "devtype" stands before "errcode" and "profile". Type names and objects are
    // numbered separately, which is why each number from 1 to 6 appears twice. The address is
    // written with its last printed octet first, and the unsigned long takes four bytes.
    const std::string bytes =
        first(1) + str("bt::ConnectionEvent") + first(1) + u32(1) + u64(5) +                            //
        str("btaddr") + first(2) + str("::util::ParcelObject<::bt::BtAddress>") + first(2) +            //
        hex("5f 4e 3d 2c 1b 0a") +                                                                      //
        str("btstatus") + first(3) + str("::util::ParcelObject<unsigned long>") + first(3) + u32(15) +  //
        str("devtype") + first(4) + str("::util::ParcelObject<bt::RemoteDeviceType>") + first(4) + hex("01") +
        str("errcode") + first(5) + str("::util::ParcelObject<unsigned char>") + first(5) + hex("00") +
        str("profile") + first(6) + str("::util::ParcelObject<bt::BtProfile>") + first(6) + hex("02");
    EXPECT_EQ(encode(std::shared_ptr<util::Event>(event)), bytes);

    auto decoded = decode<std::shared_ptr<util::Event>>(bytes);
    ASSERT_EQ(decoded->getClassId(), 3u);
    // The cast succeeds only if the name in the bytes led back to the concrete class and not just
    // to some event with the same class id.
    auto connEv = std::dynamic_pointer_cast<bt::ConnectionEvent>(decoded);
    ASSERT_TRUE(connEv);
    EXPECT_EQ(connEv->toString(), event->toString());
}

TEST(BtEvents, EveryRegisteredEventDecodesByName) {
    struct Case {
        const char* name;
        unsigned int classId;
    };
    for (const Case& c :
         {Case{"bt::BtInquiryEvent", 2}, Case{"bt::ConnectionEvent", 3}, Case{"bt::BtSdpEvent", 4},
          Case{"bt::PairingReqEvent", 6}, Case{"bt::AudioEvent", 7}, Case{"bt::BtDbEvent", 12},
          Case{"::util::SystemEvent", 25}}) {
        // The smallest valid event: a name, id 0 and no parcels. The name is the registered one,
        // which can differ from getClassName(), as "bt::BtSdpEvent" and "SdpEvent" show.
        const std::string bytes = first(1) + str(c.name) + first(1) + u32(0) + u64(0);
        auto event = decode<std::shared_ptr<util::Event>>(bytes);
        ASSERT_TRUE(event) << c.name;
        EXPECT_EQ(event->getClassId(), c.classId) << c.name;
        // Encoding the result again must give the same bytes, so the same name is used in both
        // directions.
        EXPECT_EQ(encode(event), bytes) << c.name;
    }
}

TEST(BtEvents, SdpServiceListIsLocalOnly) {
    auto event = std::make_shared<bt::BtSdpEvent>(bt::BtSdpEvents::Services);
    event->getParcels().add<std::vector<bt::SdpServiceClass>>("services");
    // The list type is not among the registered parcels, so cereal cannot name it when writing
    // through the base pointer and throws. Even an empty list is enough for that.
    EXPECT_THROW(encode(std::shared_ptr<util::Event>(event)), cereal::Exception);
}

}  // namespace
