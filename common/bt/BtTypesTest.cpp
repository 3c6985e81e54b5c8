/*
 * Pins the texts, status conversions and encoded sizes of the Bluetooth enumerations to literal
 * values. The text tests feed in raw numbers, named and unnamed, and compare the answers exactly,
 * spaces included. The conversion test runs both directions against each other, so the two
 * mappings have to change together. The tests share no state.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "bt/BtTypes.h"
#include "util/event/WireTestBytes.h"

namespace {

// Takes a plain int so that a case can hold a number with no enumerator, such as 7 for BtProfile,
// and reach the fallback text. The enumerations have fixed underlying types, so such a cast is
// defined as long as the number fits.
template <class E>
std::string text(int value) {
    return bt::toString(static_cast<E>(value));
}

TEST(BtTypes, EnumerationTexts) {
    struct Case {
        std::string actual;
        const char* expected;
    };
    using namespace bt;
    const Case cases[] = {
        {text<BtProfile>(0), "ACL"},
        {text<BtProfile>(1), "CMGR"},
        {text<BtProfile>(2), "HF"},
        {text<BtProfile>(3), "PBAP"},
        {text<BtProfile>(4), "SIM"},
        {text<BtProfile>(5), "SAP"},
        {text<BtProfile>(6), "MAP"},
        {text<BtProfile>(7), "Unknown"},
        {text<RemoteDeviceType>(0), "undefined"},
        {text<RemoteDeviceType>(1), "mobile"},
        {text<RemoteDeviceType>(2), "headunit"},
        {text<RemoteDeviceType>(3), "headset"},
        {text<RemoteDeviceType>(4), "undefined"},
        {text<AccessibilityMode>(0), "Unknown"},
        {text<AccessibilityMode>(1), "NotAccesible"},
        {text<AccessibilityMode>(2), "GeneralAccessible"},
        {text<AccessibilityMode>(3), " SingleAccessible"},
        {text<AccessibilityMode>(4), "GeneralConnectable"},
        {text<AccessibilityMode>(5), "SingleConnectable"},
        {text<AccessibilityMode>(6), "Unknown"},
        {text<AuthenticationType>(0), "NoAuthentication"},
        {text<AuthenticationType>(1), "PasskeyEntry"},
        {text<AuthenticationType>(2), "SecureSimplePairing"},
        {text<AuthenticationType>(3), "Unknown"},
        {text<RemoteDeviceMask>(0), "all"},
        {text<RemoteDeviceMask>(1), "paired"},
        {text<RemoteDeviceMask>(2), "Unknown"},
        {text<SdpServiceClass>(0x1101), "SerialPort"},
        {text<SdpServiceClass>(0x1106), "ObexFileTransfer"},
        {text<SdpServiceClass>(0x111F), "HfAudioGateway"},
        {text<SdpServiceClass>(0x112D), "SimAccess"},
        {text<SdpServiceClass>(0x112F), "PbapServer"},
        {text<SdpServiceClass>(0x1132), "MapServer"},
        {text<SdpServiceClass>(0x1102), "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
    std::ostringstream out;
    out << BtProfile::HF << "," << AccessibilityMode::SingleAccessible << "," << SdpServiceClass::MapServer;
    EXPECT_EQ(out.str(), "HF, SingleAccessible,MapServer");
}

TEST(BtTypes, StatusAndErrorTexts) {
    const char* statuses[] = {"SUCCESS", "FAILED", "PENDING", "DISCONNECT", "NO_LINK", "IN_USE"};
    for (unsigned long code = 0; code < 6; ++code) {
        EXPECT_STREQ(bt::btStatusToString(code), statuses[code]);
    }
    struct Case {
        unsigned long code;
        const char* text;
    };
    // These codes sit at the edges of the named ranges and in the gaps between them. Where
    // unsigned long has 64 bits, 0x100000000 shows that the whole value is compared: cut to 32
    // bits it would be 0 and read as SUCCESS.
    for (const Case& c : {Case{6, "UNKNOWN"}, Case{7, "UNKNOWN"}, Case{10, "UNKNOWN"}, Case{11, "BUSY"},
                          Case{18, "INVALID_PARM"}, Case{24, "SDP_CONT_STATE"}, Case{31, "FULL"},
                          Case{32, "PRIVACY_ERROR"}, Case{33, "UNKNOWN"}, Case{0x100000000ul, "UNKNOWN"}}) {
        EXPECT_STREQ(bt::btStatusToString(c.code), c.text) << c.code;
    }
    for (const Case& c :
         {Case{0x00, "NO_ERROR"}, Case{0x13, "USER_TERMINATED"}, Case{0x2F, "INSUFFICIENT_SECURITY"},
          Case{0x40, "COURSE_CLOCK_ADJ_REJECTED"}, Case{0x41, "UNKNOWN"}, Case{0xD1, "INVALID_SDP_PDU"},
          Case{0xD4, "SDP_INTERNAL_ERR"}, Case{0xD5, "UNKNOWN"}, Case{0xE0, "STORE_LINK_KEY_ERR"},
          Case{0xF1, "NOT_FOUND"}, Case{0xF2, "REQUEST_CANCELLED"}, Case{0xFF, "UNKNOWN"}}) {
        EXPECT_STREQ(bt::btErrCodeToString(static_cast<unsigned char>(c.code)), c.text) << c.code;
    }
}

TEST(BtTypes, ClassOfDeviceText) {
    // The value is split by bits: 0x5A0000 has bits 17, 19, 20 and 22 set, named from the lowest
    // up; bits 8 to 12 hold 2 for PHONE; bits 2 to 7 hold 3 for SMART.
    EXPECT_EQ(
        bt::codeOfDeviceToString(0x5A020C),
        "Service Class[ NETWORKING CAPTURING OBJECT_TRANSFER TELEPHONY ] Major Device Classes[ PHONE ] Minor "
        "Device Class[ SMART ]");
    // A minor class without a text is printed as the masked value, not shifted down: 0x04 gives 4,
    // not 1.
    EXPECT_EQ(bt::codeOfDeviceToString(0x240404),
              "Service Class[ RENDERING AUDIO ] Major Device Classes[ AUDIO ] Minor Device Class[ not "
              "decoded[4] ]");
    EXPECT_EQ(bt::codeOfDeviceToString(0x1F00),
              "Service Class[ ] Major Device Classes[ UNCLASSIFIED ] Minor Device "
              "Class[ not decoded[0] ]");
    EXPECT_EQ(bt::codeOfDeviceToString(0x0A00),
              "Service Class[ ] Major Device Classes[ ] Minor Device Class[ not "
              "decoded[0] ]");
}

TEST(BtTypes, WireWidths) {
    EXPECT_EQ(wiretest::encode(bt::BtProfile::MAP), wiretest::hex("06"));
    EXPECT_EQ(wiretest::encode(bt::RemoteDeviceType::headset), wiretest::hex("03"));
    EXPECT_EQ(wiretest::encode(bt::SdpServiceClass::HfAudioGateway), wiretest::hex("1f 11"));
}

}  // namespace

TEST(BtStatusConversion, NamedPairsBothWaysAndTheRestOutside) {
    struct Case {
        unsigned long code;
        unsigned status;
    };
    const Case cases[] = {{0, 0}, {5, 5}, {11, 6}, {19, 14}, {23, 16}, {25, 17}, {31, 23}};
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<unsigned>(bt::toStatus(c.code)), c.status) << c.code;
        EXPECT_EQ(bt::toBtStatus(static_cast<util::Status>(c.status)), c.code) << c.code;
    }
    // Codes in the gaps and past the last pair fall to 25. Code 32 has a text of its own yet no
    // common result, so it belongs here too.
    for (unsigned long code : {6ul, 10ul, 21ul, 22ul, 24ul, 32ul, 1000ul}) {
        EXPECT_EQ(static_cast<unsigned>(bt::toStatus(code)), 25u) << code;
    }
    EXPECT_EQ(bt::toBtStatus(util::Status::notAcceptable), 32u);
    // Each result from 0 to 23 has to come back unchanged, which also proves that no two share a
    // stack code: two with the same code could not both return as themselves.
    for (unsigned s = 0; s <= 23; ++s) {
        EXPECT_EQ(static_cast<unsigned>(bt::toStatus(bt::toBtStatus(static_cast<util::Status>(s)))), s);
    }
}
