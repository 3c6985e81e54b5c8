/*
 * Pins the binary message format of events and parcels byte by byte, then decodes the same bytes
 * to check the values that come back. The expected strings follow cereal's scheme for polymorphic
 * pointers: a type number, the type name on first use, an object number, and the content on first
 * use. A number used for the first time has its top bit set, so 1 appears as 0x80000001; later
 * uses are plain. A change that breaks these tests also breaks exchange with programs using the
 * present format.
 */
#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>
#include <memory>
#include <sstream>
#include <vector>

#include "util/Status.h"
#include "util/event/SystemEvent.h"
#include "util/event/WireTestBytes.h"

using namespace wiretest;

namespace {

// Returned as a base pointer on purpose: cereal leaves out the type name when the pointer's type
// is already the exact class.
std::shared_ptr<util::Event> privacyEvent(bool mode) {
    auto event = std::make_shared<util::SystemEvent>(util::SystemEvents::privacyMode);
    event->getParcels().add<bool>("mode") = mode;
    return event;
}

// In order: new type 1 with its name, new object 1, event id 1 (privacyMode), one parcel, its name
// "mode", new type 2 with its name, new object 2, and the bool as one byte. Types and objects are
// numbered separately, each across the whole stream.
const std::string kPrivacyBytes = first(1) + str("::util::SystemEvent") + first(1) + u32(1) + u64(1) +
                                  str("mode") + first(2) + str("::util::ParcelObject<bool>") + first(2) +
                                  hex("01");

TEST(EventWire, PrivacyModeEventMatchesWorkedExample) {
    EXPECT_EQ(encode(privacyEvent(true)), kPrivacyBytes);
}

TEST(EventWire, DecodedEventHasItsClassIdValuesAndNoSender) {
    auto decoded = decode<std::shared_ptr<util::Event>>(kPrivacyBytes);
    ASSERT_TRUE(decoded);
    // The class id is not among the bytes; the decoded object supplies it itself.
    EXPECT_EQ(decoded->getClassId(), 25u);
    EXPECT_EQ(decoded->getSender(), nullptr);
    auto sysEv = std::dynamic_pointer_cast<util::SystemEvent>(decoded);
    ASSERT_TRUE(sysEv);
    EXPECT_EQ(sysEv->getSystemEventId(), util::SystemEvents::privacyMode);
    EXPECT_EQ(sysEv->getOrigin(), nullptr);
    EXPECT_TRUE(sysEv->getParcels().get<bool>("mode"));
}

TEST(EventWire, SenderAndOriginatorStayLocal) {
    int self = 0;
    util::SystemEvent event(util::SystemEvents::callStatus, &self);
    event.setSender(&self);
    // The clone still holds the originator, yet the bytes contain just event id 5 and an empty
    // parcel count.
    auto bytes = encode(std::shared_ptr<util::Event>(event.clone()));
    EXPECT_EQ(bytes, first(1) + str("::util::SystemEvent") + first(1) + u32(5) + u64(0));
}

TEST(EventWire, EmptyCollectionIsEightZeroBytes) {
    EXPECT_EQ(encode(util::ParcelCollection()), u64(0));
}

TEST(EventWire, SecondParcelOfOneTypeCarriesOnlyTheTypeNumber) {
    util::ParcelCollection parcels;
    parcels.add<int>("b") = -2;
    parcels.add<int>("a") = 1;
    // "a" comes first although it was added second, since the map is written in name order. "b"
    // then repeats type number 1 without the name but is a new object 2, and -2 is stored as
    // 0xfffffffe.
    const std::string expected = u64(2) + str("a") + first(1) + str("::util::ParcelObject<int>") + first(1) +
                                 u32(1) + str("b") + u32(1) + first(2) + u32(0xfffffffe);
    EXPECT_EQ(encode(parcels), expected);
    auto decoded = decode<util::ParcelCollection>(expected);
    EXPECT_EQ(decoded.get<int>("a"), 1);
    EXPECT_EQ(decoded.get<int>("b"), -2);
}

TEST(EventWire, SharedParcelIsWrittenOnceAndSharedAfterDecoding) {
    util::ParcelCollection original;
    original.add<std::string>("s") = "x";
    // Copying a collection copies pointers, so both elements refer to one parcel object.
    std::vector<util::ParcelCollection> both{original, original};
    const std::string body =
        str("s") + first(1) + str("::util::ParcelObject<std::string>") + first(1) + str("x");
    // The second collection carries plain type 1 and plain object 1 with no value: a reference
    // back to the parcel written in the first.
    const std::string expected = u64(2) + u64(1) + body + u64(1) + str("s") + u32(1) + u32(1);
    EXPECT_EQ(encode(both), expected);

    auto decoded = decode<std::vector<util::ParcelCollection>>(expected);
    ASSERT_EQ(decoded.size(), 2u);
    // Equal addresses show that the sharing is restored, not just an equal value.
    EXPECT_EQ(&decoded[0].get("s"), &decoded[1].get("s"));
}

TEST(EventWire, ValueWidths) {
    struct Case {
        std::shared_ptr<util::ParcelBase> parcel;
        std::string name;
        std::string value;
    };
    // Multi-byte values go low byte first (0x1234 as 34 12). An unsigned long takes four bytes
    // whatever its size in memory, strings and vectors start with an eight-byte count, and enums
    // differ: Status takes four bytes, the two connection enums one.
    const Case cases[] = {
        {std::make_shared<util::ParcelObject<bool>>(true), "bool", hex("01")},
        {std::make_shared<util::ParcelObject<unsigned char>>(0xab), "unsigned char", hex("ab")},
        {std::make_shared<util::ParcelObject<unsigned short>>(0x1234), "unsigned short", hex("34 12")},
        {std::make_shared<util::ParcelObject<int>>(-1), "int", hex("ff ff ff ff")},
        {std::make_shared<util::ParcelObject<unsigned int>>(7u), "unsigned int", u32(7)},
        {std::make_shared<util::ParcelObject<unsigned long>>(0x89abcdefUL), "unsigned long", u32(0x89abcdef)},
        {std::make_shared<util::ParcelObject<std::string>>(""), "std::string", u64(0)},
        {std::make_shared<util::ParcelObject<std::vector<uint8_t>>>(std::vector<uint8_t>{1, 2}),
         "std::vector<uint8_t>", u64(2) + hex("01 02")},
        {std::make_shared<util::ParcelObject<util::Status>>(util::Status::notAcceptable), "::util::Status",
         u32(24)},
        {std::make_shared<util::ParcelObject<util::ConnectionState>>(util::ConnectionState::connecting),
         "::util::ConnectionState", hex("02")},
        {std::make_shared<util::ParcelObject<util::ConnectionMode>>(util::ConnectionMode::phoneAndNad),
         "::util::ConnectionMode", hex("03")},
    };
    for (const auto& c : cases) {
        const std::string bytes = first(1) + str("::util::ParcelObject<" + c.name + ">") + first(1) + c.value;
        EXPECT_EQ(encode(c.parcel), bytes) << c.name;
        auto back = decode<std::shared_ptr<util::ParcelBase>>(bytes);
        // ParcelBase gives no access to the value, so the decoded parcel is checked by encoding it
        // again.
        EXPECT_EQ(encode(back), bytes) << c.name;
    }
}

TEST(EventWire, NullParcelIsTypeZero) {
    util::ParcelCollection parcels;
    parcels.add("gone", nullptr);
    // A null pointer is type number 0 alone, with neither a type name nor an object number after
    // it.
    const std::string bytes = u64(1) + str("gone") + u32(0);
    EXPECT_EQ(encode(parcels), bytes);
    auto decoded = decode<util::ParcelCollection>(bytes);
    EXPECT_FALSE(decoded.contains("gone"));
}

TEST(EventWire, ReceivedDuplicateNameKeepsTheFirstValue) {
    // Two entries named "n" with the values 1 and 2; the second finds the name taken in the map
    // and is dropped.
    const std::string bytes = u64(2) + str("n") + first(1) + str("::util::ParcelObject<int>") + first(1) +
                              u32(1) + str("n") + u32(1) + first(2) + u32(2);
    EXPECT_EQ(decode<util::ParcelCollection>(bytes).get<int>("n"), 1);
}

TEST(EventWire, DecodeFailures) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each input breaks one rule. The short body has two of the four id bytes, type 3 and object 4
    // were never introduced, and the huge counts, such as 2^40 for a name of six characters, must
    // be refused against the bytes present. In the last one the bool parcel refers to object 1,
    // which is the event itself.
    const Case cases[] = {
        {"unregistered type name", first(1) + str("::util::ParcelObject<double>") + first(1)},
        {"short body", first(1) + str("::util::SystemEvent") + first(1) + hex("01 00")},
        {"unknown type number", u32(3) + first(1)},
        {"unknown object number", first(1) + str("::util::SystemEvent") + u32(4)},
        {"type name longer than the body", first(1) + u64(1ull << 40) + "::util"},
        {"entry count longer than the body",
         first(1) + str("::util::SystemEvent") + first(1) + u32(1) + u64(~0ull)},
        {"bool byte other than 0 or 1", kPrivacyBytes.substr(0, kPrivacyBytes.size() - 1) + hex("02")},
        {"back-reference to an object of another type", first(1) + str("::util::SystemEvent") + first(1) +
                                                            u32(1) + u64(1) + str("mode") + first(2) +
                                                            str("::util::ParcelObject<bool>") + u32(1)},
    };
    for (const auto& c : cases) {
        // The exception type matters: an allocation failure caused by a huge count would not pass.
        EXPECT_THROW(decode<std::shared_ptr<util::Event>>(c.bytes), cereal::Exception) << c.what;
    }
}

}  // namespace
