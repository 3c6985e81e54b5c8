/*
 * Checks the message-access records: conversions between numbers and enumerators, fixed-size text
 * fields, and the text and bytes of events. Several tests encode a record, alter its fields or
 * bytes to values a careless sender could produce, and decode it again to see what the receiver
 * holds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../armi/tarn/armi/test/Bytes.h"
#include "hf/map/MapEvent.h"
#include "hf/map/MapRecords.h"
#include "hf/map/MapTypes.h"
#include "hf/test/WireHelpers.h"

using armitest::Bytes;
using armitest::hex;

namespace {

// The table index is the status number. 64 is the general answer; the exceptions are 4 to 128, 6
// to 83, 7 and 24 to 70, 8 to 68, 13 to 76 and 16 to 81. Since codes repeat, a code cannot be
// turned back into its status.
TEST(MapTypes, StatusToResponseCode) {
    // Statuses 0 to 26 and the code each maps to.
    const int codes[] = {64, 64, 64, 64, 128, 64, 83, 70, 68, 64, 64, 64, 64, 76,
                         64, 64, 81, 64, 64,  64, 64, 64, 64, 64, 70, 64, 64};
    for (unsigned status = 0; status < sizeof(codes) / sizeof(codes[0]); ++status) {
        EXPECT_EQ(static_cast<int>(map::statusToRespCode(static_cast<util::Status>(status))), codes[status])
            << "status " << status;
    }
}

TEST(MapTypes, ConversionsFromRawNumbers) {
    EXPECT_EQ(map::toMapParemeterFlags(1), map::MapParameterFlags::subject);
    EXPECT_STREQ(map::toString(map::MapParameterFlags::subject), "unknown");
    // Flags convert one at a time: 3 equals no single flag and gives none, as does 65536, one bit
    // above the highest flag tested here. The value with every bit set is kept apart as notIssued.
    EXPECT_EQ(map::toMapParemeterFlags(3), map::MapParameterFlags::none);
    EXPECT_EQ(map::toMapParemeterFlags(32768), map::MapParameterFlags::replayToAddr);
    EXPECT_EQ(map::toMapParemeterFlags(65536), map::MapParameterFlags::none);
    EXPECT_EQ(map::toMapParemeterFlags(0xFFFFFFFFu), map::MapParameterFlags::notIssued);
    EXPECT_EQ(map::toSetFolderFlag(3), map::SetFolderFlag::none);
    EXPECT_EQ(map::toSetMsgStatusFlags(2), map::SetMsgStatusFlags::invalid);
    EXPECT_EQ(map::toMapMsgTypeFlags(3), map::MapMsgTypeFlags::none);
    EXPECT_EQ(map::toMapReadStatusFlags(255), map::MapReadStatusFlags::notIssued);
    EXPECT_EQ(map::toMapResponseCode(69), map::MapResponseCode::invalid);
    EXPECT_EQ(map::toFractionReqFlags(2), map::FractionReqFlags::none);
    EXPECT_STREQ(map::respCodeToStr(128), "Transport connection has been disconnected");
    EXPECT_STREQ(map::discReason(83), "Other");
    EXPECT_STREQ(map::eventToStr(19), "MAP_EVENT_UNKNOWN");
}

TEST(MapRecords, PushParamsDefaultFlagsAre255) {
    map::PushMsgParams push;
    push.name = "x";
    push.messageLen = 5;
    push.clear();
    // After clear the three flag bytes are 255, not 0, between the 8-byte length of the empty name
    // and the 4-byte message length.
    EXPECT_EQ(hex(hftest::encode(push)), hex(Bytes().u64(0).u8(255).u8(255).u8(255).u32(0)));
}

TEST(MapRecords, ReceivedTextFieldsEndWithANul) {
    map::GetMsgListingParams params;
    params.maxListCount = 10;
    map::setText(params.filterBegin, "20240101T000000");
    map::setText(params.filterRecipient, std::string(300, 'r'));
    // The field has 128 bytes and the last one is kept for the NUL, so 300 characters are cut to
    // 127.
    EXPECT_EQ(map::getText(params.filterRecipient), std::string(127, 'r'));
    std::string bytes = hftest::encode(params);
    ASSERT_EQ(bytes.size(), 8u + 2 + 2 + 1 + 8 + 8 + 128 * 4 + 2);
    // A sender that fills every text byte: the receiver still holds terminated texts.
    const std::size_t begin = 8 + 2 + 2 + 1 + 8 + 8;
    // The texts travel as full 128-byte blocks. The first two start at 29 and 157; one other byte
    // follows them, which moves the third to 286 and the fourth to 414. The replacement has the
    // same length, so later offsets and the total of 543 bytes stay valid.
    for (std::size_t offset : {begin, begin + 128, begin + 257, begin + 385}) {
        bytes.replace(offset, 128, std::string(128, 'A'));
    }
    auto received = hftest::decode<map::GetMsgListingParams>(bytes);
    EXPECT_EQ(received.maxListCount, 10);
    for (const map::TextField* field : {&received.filterBegin, &received.filterEnd, &received.filterRecipient,
                                        &received.filterOriginator}) {
        EXPECT_EQ(map::getText(*field), std::string(127, 'A'));
    }
}

TEST(MapRecords, MseTimeLengthIsClampedToItsField) {
    map::ClientParamsRx params;
    params.name = "inbox";
    params.newMessage = true;
    std::string time = "20240131T101010+0100";
    std::copy(time.begin(), time.end(), params.mseTime.begin());
    params.mseTimeLen = 200;
    auto received = hftest::decode<map::ClientParamsRx>(hftest::encode(params));
    // The time has 20 characters and the sender claims 200; the round trip brings the length down
    // to 21, so code that trusts mseTimeLen stays inside the field.
    EXPECT_EQ(received.mseTimeLen, 21);
    EXPECT_EQ(received.toString(),
              "name[inbox]type[]masInstanceId[0]fractionDeliver[notIssued]folderListingSize[0]"
              "messageListingSize[0]newMessage[true]mseTime[" +
                  time + "]mseTimeLen[21]");
}

TEST(MapEvent, TextFormsAndWire) {
    map::MapEvent fresh;
    EXPECT_EQ(static_cast<int>(fresh.getEventId()), 8);
    EXPECT_EQ(fresh.toString(), "id[unknown]");

    map::MapEvent data(map::MapEvents::data);
    data.getParcels().add<std::string>("name") = "event";
    data.getParcels().add<std::vector<uint8_t>>("data") = {1, 2};
    EXPECT_EQ(data.toString(), "id[data], name[event], data size[2]");

    map::MapEvent done(map::MapEvents::complete);
    done.getParcels().add<map::OperId>("oper") = map::OperId::pushMessage;
    auto received = hftest::roundTrip(done);
    ASSERT_EQ(received->getClassId(), 14u);
    EXPECT_EQ(dynamic_cast<map::MapEvent&>(*received).toString(), "id[complete], operation[pushMessage]");
    // OperId is one byte here, unlike the phonebook's.
    std::string bytes = hftest::encode(done.clone());
    std::string name = "::util::ParcelObject<map::OperId>";
    // The parcel value is written last, so the final byte is the operation itself: 0x0b is 11, the
    // number of pushMessage.
    EXPECT_EQ(bytes.substr(bytes.size() - 1), std::string(1, '\x0b'));
    EXPECT_NE(bytes.find(name), std::string::npos);

    map::MapEvent ready(map::MapEvents::ready);
    ready.getParcels().add<bool>("ready") = false;
    EXPECT_EQ(ready.toString(), "id[ready], ready[0]");
}

}  // namespace
