// The conversions between the kit's hands-free values and the gateway interface's records.
#include "phone/src/HfConversions.h"

#include <gtest/gtest.h>

#include "bluesdk/hf.h"
#include "bt/BtTypes.h"

namespace {

TEST(HfConversions, CmeErrorsAndNumberFormats) {
    using E = hf::CmeError;
    // The rows include codes without an error of their own, such as 2, 22, 33 and 255; these must
    // become unknown instead of being cast to a value the enumeration lacks.
    const std::pair<uint8_t, E> cme[] = {
        {0, E::unknown},      {1, E::noConnection},      {2, E::unknown},
        {3, E::opNotAllowed}, {10, E::simNotInserted},   {21, E::invalidIndex},
        {22, E::unknown},     {30, E::noNetworkService}, {32, E::networkNotAllowed},
        {33, E::unknown},     {255, E::unknown}};
    for (const auto& [code, error] : cme) {
        EXPECT_EQ(ph::toCmeError(code), error) << int(code);
    }
    using F = hf::NumberFormat;
    // 0 and 2 must stay apart: the first gives planUnknown, the second typeUnknown.
    const std::pair<uint8_t, F> formats[] = {{0, F::planUnknown},         {129, F::isdnTelephony},
                                             {145, F::internationalIsdn}, {161, F::nationalIsdn},
                                             {192, F::typeDedicatedAcc},  {2, F::typeUnknown}};
    for (const auto& [octet, format] : formats) {
        EXPECT_EQ(ph::toNumberFormat(octet), format) << int(octet);
    }
    EXPECT_EQ(bt::toStatus(20), util::Status::restricted);
    EXPECT_EQ(bt::toStatus(17), util::Status::noConnection);
    EXPECT_EQ(bt::toStatus(16), util::Status::timeout);
    // Compared as a number to show that the kit's code is translated, not passed through: 21
    // becomes 25.
    EXPECT_EQ(static_cast<int>(bt::toStatus(21)), 25);
}

TEST(HfConversions, BitMapsAndActions) {
    using G = hf::HfGwFeature;
    // 0x20F sets bits 0 to 3 and bit 9, and the five features come out in that rising order.
    EXPECT_EQ(ph::toGwFeatures(0x20F), (std::vector<G>{G::threeWay, G::echoNoice, G::voiceRecognition,
                                                       G::inBandRing, G::codecNegotiation}));
    // Eight bits are set but seven features come out, so a bit without a meaning is dropped.
    EXPECT_EQ(ph::toHoldFeatures(0xFF).size(), 7u);
    EXPECT_EQ(ph::toHoldFeatures(0x7F).front(), hf::HfGwHoldFeature::releaseHeldCalls);
    EXPECT_EQ(ph::toHfHoldAction(hf::HoldAction::explicitTransfer), 4);
    // A value outside the enumeration ends up at 4, the same as explicitTransfer.
    EXPECT_EQ(ph::toHfHoldAction(static_cast<hf::HoldAction>(9)), 4);
    EXPECT_EQ(ph::toKitRespHold(hf::RespHoldAction::accept), 1);
    EXPECT_EQ(ph::toKitRespHold(hf::RespHoldAction::hold), 0);
    // Accept survives the round trip through the kit's value 1, while a value such as 7 is read as
    // reject.
    EXPECT_EQ(ph::fromKitRespHold(1), hf::RespHoldAction::accept);
    EXPECT_EQ(ph::fromKitRespHold(7), hf::RespHoldAction::reject);
    EXPECT_EQ(ph::toCallStatus(9), hf::CallStatus::none);
    EXPECT_EQ(ph::toCallMode(5), hf::CallMode::fax);
    // Two names of call setup, and the message indicator, give one entry and none.
    EXPECT_EQ(ph::indicatorOfKind(HF_IND_CALL_SETUP), ph::indicatorOfKind(HF_IND_CALLSETUP));
    EXPECT_FALSE(ph::indicatorOfKind(HF_IND_SMS));
    EXPECT_FALSE(ph::indicatorOfKind(HF_IND_UNKNOWN));
}

}  // namespace
