/*
 * Checks the phonebook records, conversions and events, with the weight on wire order, on the
 * state after clear, and on the step between bit masks and lists of enumerators. Expected bytes
 * are spelled out field by field, so a reordered or resized field in a record shows up as a
 * changed hex dump.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../armi/tarn/armi/test/Bytes.h"
#include "hf/pbap/PbapEvent.h"
#include "hf/pbap/PbapRecords.h"
#include "hf/pbap/PbapTypes.h"
#include "hf/test/WireHelpers.h"

using armitest::Bytes;
using armitest::hex;
using pbap::VcardSelectorBit;

namespace {

// max and offset get four different byte values, so a swap of the two fields or of the bytes
// within one would show. The byte after the empty filter list is the default format f30, sent as
// 1.
TEST(PbapRecords, PullParamsEncodeMaxBeforeOffset) {
    pbap::PullPbParams pull;
    pull.name = "pb";
    pull.max = 0x0102;
    pull.offset = 0x0304;
    EXPECT_EQ(hex(hftest::encode(pull)),
              hex(Bytes().str("pb").u64(0).u8(1).u16(0x0102).u16(0x0304).u8(0).u64(0).u8(0)));

    pbap::PullVcardListingParams listing;
    listing.max = 7;
    listing.offset = 9;
    listing.v_select = {VcardSelectorBit::tel};
    EXPECT_EQ(hex(hftest::encode(listing)),
              hex(Bytes().u64(0).u8(0).u64(0).u8(1).u16(7).u16(9).u8(0).u64(1).u8(7).u8(0)));
    // The text shows offset before max, the reverse of the wire order, so neither form can be used
    // to infer the other.
    EXPECT_EQ(listing.toString(),
              "folder[]search_attr[name]search_val[]order[alpha]offset[9]max[7]reset_mc[0]v_select[tel "
              "]v_selct_op[sOr]");
}

TEST(PbapRecords, DefaultsAndClear) {
    pbap::PullPbParams pull;
    EXPECT_EQ(pull.format, pbap::VcardFormat::f30);
    pull.filter = {VcardSelectorBit::ver};
    pull.clear();
    // clear does not restore the constructed state here: a new object starts with f30, a cleared
    // one holds f21. Code that reuses an object has to set the format again.
    EXPECT_EQ(pull.format, pbap::VcardFormat::f21);
    EXPECT_TRUE(pull.filter.empty());

    pbap::ParamsRxFlags flags;
    EXPECT_EQ(hex(hftest::encode(flags)), hex(Bytes().u64(0).u8(255).u16(65535).raw(std::string(48, '\0'))));
    flags.pbkSize = 3;
    flags.flags = {pbap::ParamsRxFlag::phonebookSize};
    flags.dbIdentifier[0] = 1;
    EXPECT_EQ(flags.toString(), "flags[phonebookSize ]newMissedCalls[255]pbkSize[3]");
    flags.clear();
    // The text form leaves dbIdentifier out, so the state after clear is compared through the
    // encoded bytes.
    EXPECT_EQ(hftest::encode(flags), hftest::encode(pbap::ParamsRxFlags()));
}

TEST(PbapTypes, ConversionsFromRawNumbers) {
    // 295 is 256 + 39; the part above the low 8 bits is dropped, which leaves 39, the bit of prop.
    EXPECT_EQ(pbap::toVcardSelectorBit(295), VcardSelectorBit::prop);
    EXPECT_EQ(pbap::toVcardSelectorBit(32), VcardSelectorBit::invalid);
    EXPECT_EQ(pbap::toVcardSelectorBit(31), VcardSelectorBit::btId);
    EXPECT_EQ(pbap::toSetPbFlag(3), pbap::SetPbFlag::none);
    EXPECT_EQ(pbap::toVcardSortOrder(3), pbap::VcardSortOrder::invalid);
    EXPECT_EQ(pbap::toVcardSearchAttribute(2), pbap::VcardSearchAttribute::sound);
    EXPECT_STREQ(pbap::toString(pbap::VcardSearchAttribute::sound), "unknown");
    EXPECT_EQ(pbap::toEventId(255), pbap::EventId::none);
    EXPECT_EQ(pbap::toEventId(7), pbap::EventId::none);
    EXPECT_EQ(pbap::toEventId(12), pbap::EventId::dataInd);
    EXPECT_EQ(static_cast<int>(pbap::toOperId(3)), 0);
    EXPECT_EQ(pbap::toOperId(64), pbap::OperId::pullVcardEntry);
    // Phonebook and SuppFeature have no enumerator for 0, yet an unmatched number yields 0. A
    // switch over the result therefore needs a path for a value without a name.
    EXPECT_EQ(static_cast<int>(pbap::toPhonebook(3)), 0);
    EXPECT_EQ(static_cast<int>(pbap::toSuppFeature(1024)), 0);
    EXPECT_STREQ(pbap::respCodeToStr(128), "Transport Link Disconnected");
    EXPECT_STREQ(pbap::discReason(83), "Service Unavailable");
    EXPECT_STREQ(pbap::eventToStr(14), "UNKNOWN");
}

// Bit n sits in byte n / 8 at position n % 8, so bit 39 is the top bit of byte 4. The way back
// loses bits without a property: 32 and 63 both become invalid, so byte 4 returns as 80 and byte 7
// as 00.
TEST(PbapTypes, SelectorMaskToListAndBack) {
    pbap::PropertyMask mask{};
    mask[0] = 0x81;  // bits 0 and 7
    mask[4] = 0x81;  // bits 32 (no property) and 39
    mask[7] = 0x80;  // bit 63 (no property)
    std::vector<VcardSelectorBit> bits = pbap::toSelectorBits(mask);
    EXPECT_EQ(bits, (std::vector<VcardSelectorBit>{VcardSelectorBit::ver, VcardSelectorBit::tel,
                                                   VcardSelectorBit::invalid, VcardSelectorBit::prop,
                                                   VcardSelectorBit::invalid}));
    // Elements without a bit (255 and anything from 64 up) are skipped, not written past the mask.
    pbap::PropertyMask rebuilt = pbap::toPropertyMask(bits);
    EXPECT_EQ(hex(std::string(rebuilt.begin(), rebuilt.end())), "81 00 00 00 80 00 00 00");
    // 63 has no enumerator but still lies inside the mask and sets the top bit of byte 7; 64 is
    // the first number to be skipped.
    rebuilt = pbap::toPropertyMask({static_cast<VcardSelectorBit>(63), static_cast<VcardSelectorBit>(64)});
    EXPECT_EQ(hex(std::string(rebuilt.begin(), rebuilt.end())), "00 00 00 00 00 00 00 80");
}

// Bits without an enumerator are left out of these lists, unlike in the selector list, which keeps
// them as invalid. 0x1b is 1 + 2 + 8 + 16 and loses the 16; 0x601 is 1 + 512 + 1024 and loses the
// 1024.
TEST(PbapTypes, RepositoryAndFeatureMasksToLists) {
    EXPECT_EQ(
        pbap::toPhonebooks(0x1b),
        (std::vector<pbap::Phonebook>{pbap::Phonebook::local, pbap::Phonebook::sim, pbap::Phonebook::fav}));
    EXPECT_EQ(
        pbap::toSuppFeatures(0x601),
        (std::vector<pbap::SuppFeature>{pbap::SuppFeature::download, pbap::SuppFeature::defaultImageFormat}));
}

TEST(PbapEvent, TextFormsAndWire) {
    pbap::PbapEvent fresh;
    EXPECT_EQ(static_cast<int>(fresh.getEventId()), 7);
    EXPECT_EQ(fresh.toString(), "id[unknown]");

    pbap::PbapEvent data(pbap::PbapEvents::data);
    data.getParcels().add<std::vector<uint8_t>>("data") = {1, 2, 3};
    EXPECT_EQ(data.toString(), "id[data], data size[3]");

    pbap::PbapEvent flags(pbap::PbapEvents::paramsRxFlags);
    // add returns a reference to the stored record, so a single field can be set in place; pbkSize
    // keeps its default and prints as 65535 after the round trip.
    flags.getParcels().add<pbap::ParamsRxFlags>("flags").newMissedCalls = 2;
    auto received = hftest::roundTrip(flags);
    ASSERT_EQ(received->getClassId(), 13u);
    EXPECT_EQ(dynamic_cast<pbap::PbapEvent&>(*received).toString(),
              "id[paramsRxFlags], flags[flags[]newMissedCalls[2]pbkSize[65535]]");

    pbap::PbapEvent ready(pbap::PbapEvents::phonebookReady);
    ready.getParcels().add<bool>("ready") = true;
    EXPECT_EQ(ready.toString(), "id[phonebookReady], ready[1]");

    pbap::PbapEvent done(pbap::PbapEvents::complete);
    done.getParcels().add<pbap::OperId>("oper") = pbap::OperId::setPhonebook;
    std::string bytes = hftest::encode(done.clone());
    EXPECT_NE(bytes.find("::util::ParcelObject<pbap::OperId>"), std::string::npos);
    // OperId is declared over a 16-bit type, so setPhonebook travels as a two-byte 4.
    EXPECT_NE(bytes.find(Bytes().u16(4).str()), std::string::npos);
}

}  // namespace
