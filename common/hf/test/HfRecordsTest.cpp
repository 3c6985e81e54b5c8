/*
 * Checks which indicator values the hands-free records accept, how raw numbers become enumerators,
 * and what text and bytes the records produce. Records are built directly or decoded from
 * hand-made bytes, then compared through getters, toString or a hex dump. Events carry their data
 * in named parcels, so a parcel is added before the event is printed or encoded.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../armi/tarn/armi/test/Bytes.h"
#include "debug/OSW_debugTest.h"
#include "hf/CallListItem.h"
#include "hf/HfGwEvent.h"
#include "hf/HfGwIndicatorValue.h"
#include "hf/test/WireHelpers.h"

using armitest::Bytes;
using armitest::hex;
using hf::HfGwIndicator;

namespace {

// The constructor applies the range of the indicator it is given: signal keeps 5, while 6 is
// stored as 0 and logged as val[6]. No exception reports the replacement, so both the value and
// the log are checked.
TEST(HfGwIndicatorValue, SetKeepsValuesInRangeAndReplacesOthersByZero) {
    struct Case {
        HfGwIndicator indicator;
        unsigned char highest;
    };
    const Case cases[] = {{HfGwIndicator::call, 1},      {HfGwIndicator::signal, 5},
                          {HfGwIndicator::service, 1},   {HfGwIndicator::roaming, 1},
                          {HfGwIndicator::battCharg, 5}, {HfGwIndicator::callSetup, 3},
                          {HfGwIndicator::callHeld, 2}};
    for (const Case& c : cases) {
        // A fresh capture for each row keeps the previous row's error out of the empty-log check,
        // which must run before the out-of-range value is built.
        oswtest::LogCapture log;
        hf::HfGwIndicatorValue in(c.indicator, c.highest);
        EXPECT_EQ(in.getValue(), c.highest) << hf::toString(c.indicator);
        EXPECT_TRUE(log.texts().empty());

        hf::HfGwIndicatorValue out(c.indicator, static_cast<unsigned char>(c.highest + 1));
        EXPECT_EQ(out.getValue(), 0) << hf::toString(c.indicator);
        std::string line = std::string("Wrong indicator value: ind[") + hf::toString(c.indicator) + "] val[" +
                           std::to_string(c.highest + 1) + "], set default: 0";
        EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_TRUE(log.contains("ERROR: HfGwIndicatorValue.cpp:"));
    }
}

// 9 is a number without an indicator name. set takes over the indicator but leaves the old value
// 4, drops the 200 and logs nothing; toString then uses a form without the value label.
TEST(HfGwIndicatorValue, NoIndicatorKeepsTheValueSilently) {
    oswtest::LogCapture log;
    hf::HfGwIndicatorValue value(HfGwIndicator::signal, 4);
    value.set(static_cast<HfGwIndicator>(9), 200);
    EXPECT_EQ(static_cast<int>(value.getIndicator()), 9);
    EXPECT_EQ(value.getValue(), 4);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(value.toString(), "id[unknown] | 4");
}

TEST(HfGwIndicatorValue, TextForms) {
    EXPECT_EQ(hf::HfGwIndicatorValue(HfGwIndicator::call, 1).toString(), "id[call], value[yes]");
    EXPECT_EQ(hf::HfGwIndicatorValue(HfGwIndicator::roaming, 0).toString(), "id[roaming], value[no]");
    EXPECT_EQ(hf::HfGwIndicatorValue(HfGwIndicator::battCharg, 3).toString(), "id[battCharg], value[3]");
    EXPECT_EQ(hf::HfGwIndicatorValue(HfGwIndicator::callHeld, 1).toString(),
              "id[callHeld], value[call is placed on hold or active/held calls swapped]");
    // Received values are not checked, and print their number.
    auto received = hftest::decode<hf::HfGwIndicatorValue>(Bytes().u8(5).u8(9));
    // Byte 5 selects callSetup and byte 9 is its value. The constructor would turn 9 into 0, as
    // callSetup ends at 3; decoding keeps it, so toString has to handle values outside the range.
    EXPECT_EQ(received.getValue(), 9);
    EXPECT_EQ(received.toString(), "id[callSetup], value[unknown: 9]");
}

TEST(HfTypes, CmeErrorOfEachCmeCode) {
    // The position in this table is the expected enumerator value: code 1 gives 0, code 3 gives 1,
    // code 10 gives 4 and code 32 gives 20. A code inserted in the middle shifts the expected
    // number of those after it.
    const unsigned codes[] = {1, 3, 4, 5, 10, 11, 12, 13, 14, 16, 17, 18, 20, 21, 23, 24, 25, 26, 27, 30, 32};
    for (unsigned i = 0; i < sizeof(codes) / sizeof(codes[0]); ++i) {
        EXPECT_EQ(static_cast<unsigned>(hf::toCmeError(codes[i])), i) << "code " << codes[i];
    }
    for (unsigned other : {0u, 2u, 6u, 7u, 8u, 9u, 15u, 19u, 22u, 28u, 29u, 31u, 33u, 100u}) {
        EXPECT_EQ(hf::toCmeError(other), hf::CmeError::unknown) << "code " << other;
    }
    EXPECT_STREQ(hf::toString(hf::CmeError::unknown), "unknown");
    EXPECT_STREQ(hf::toString(hf::CmeError::no), "no");
    EXPECT_STREQ(hf::toString(hf::CmeError::simPuk2Required), "simPuk2Required");
}

TEST(HfTypes, ConversionsAndNames) {
    EXPECT_EQ(hf::toHfGwFeature(3), hf::HfGwFeature::none);
    EXPECT_EQ(hf::toHfGwFeature(0), hf::HfGwFeature::none);
    EXPECT_STREQ(hf::toString(hf::toHfGwFeature(2048)), "s4Settings");
    EXPECT_STREQ(hf::toString(hf::toHfGwFeature(1)), "3Way");
    EXPECT_STREQ(hf::toString(hf::HfGwFeature::none), "unknown");
    EXPECT_EQ(hf::toNumberFormat(145), hf::NumberFormat::internationalIsdn);
    EXPECT_EQ(hf::toNumberFormat(0), hf::NumberFormat::planUnknown);
    EXPECT_EQ(hf::toNumberFormat(7), hf::NumberFormat::typeUnknown);
    EXPECT_STREQ(hf::toString(hf::RespHoldAction::no), "no");
    EXPECT_STREQ(hf::toString(static_cast<hf::RespHoldAction>(9)), "no");
    EXPECT_STREQ(hf::toString(hf::HoldAction::releaseAcitveCals), "releaseAcitveCals");
    EXPECT_STREQ(hf::toString(static_cast<hf::CallStatus>(8)), "unknown");
}

TEST(CallListItem, DefaultTextAndWire) {
    hf::CallListItem item;
    EXPECT_EQ(
        item.toString(),
        "index[0],dir[0],state[none],mode[voice],multip[0],number[],type[0],alpha[],huIndex[0],service[0]");
    // The default item takes 24 bytes: five single bytes, the third being state none as 7, then
    // the 8-byte length of the empty number, the type, the 8-byte length of the empty alpha, and
    // two closing bytes.
    EXPECT_EQ(hex(hftest::encode(item)),
              hex(Bytes().u8(0).u8(0).u8(7).u8(0).u8(0).u64(0).u8(0).u64(0).u8(0).u8(0)));
    hf::CallListItem call(1, 1, hf::CallStatus::incoming, hf::CallMode::voice, 0, "+49301234", 145, "Ann", 2,
                          1);
    auto copy = hftest::decode<hf::CallListItem>(hftest::encode(call));
    EXPECT_EQ(copy.toString(), call.toString());
    EXPECT_EQ(call.clone()->number, "+49301234");
}

// The event id decides which parcels toString prints: the status event shows ind and state, while
// the ring event shows its id alone although a state parcel was added.
TEST(HfGwEvent, TextFormsByEventId) {
    hf::HfGwEvent status(hf::HfGwEvents::gwHfIndStatus);
    status.getParcels().add<unsigned short>("ind") = 2;
    status.getParcels().add<bool>("state") = true;
    EXPECT_EQ(status.toString(), "id[gw hf ind status], ind[2], state[1]");

    hf::HfGwEvent ring(hf::HfGwEvents::inBandRingState);
    ring.getParcels().add<bool>("state") = true;
    EXPECT_EQ(ring.toString(), "id[in band ring state]");

    hf::HfGwEvent waiting(hf::HfGwEvents::waitNotify);
    waiting.getParcels().add<unsigned char>("classmap") = 1;
    waiting.getParcels().add<unsigned char>("type") = 129;
    waiting.getParcels().add<std::string>("number") = "0301234";
    EXPECT_EQ(waiting.toString(), "id[wait notify], classmap[1], type[129], number[0301234]");

    hf::HfGwEvent fresh;
    EXPECT_EQ(static_cast<int>(fresh.getEventId()), 14);
    EXPECT_STREQ(fresh.getEventIdAsStr(), "Unknown");
    EXPECT_STREQ(fresh.getClassName(), "HfGwEvent");
}

TEST(HfGwEvent, TravelsWithItsRecords) {
    hf::HfGwEvent event(hf::HfGwEvents::indValue);
    event.getParcels().add<hf::HfGwIndicatorValue>("indval") =
        hf::HfGwIndicatorValue(HfGwIndicator::signal, 5);
    auto received = hftest::roundTrip(event);
    ASSERT_EQ(received->getClassId(), 9u);
    auto* copy = dynamic_cast<hf::HfGwEvent*>(received.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->toString(), "id[ind value], indicator[id[signal], value[5]]");
    // Encoding the clone writes type names into the bytes, for the event and for its parcel. These
    // strings are part of the wire format, so a changed name is a changed format.
    EXPECT_NE(hftest::encode(event.clone()).find("hf::HfGwEvent"), std::string::npos);
    EXPECT_NE(hftest::encode(event.clone()).find("::util::ParcelObject<hf::HfGwIndicatorValue>"),
              std::string::npos);
}

}  // namespace
