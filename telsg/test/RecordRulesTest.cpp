// Read rules (skipping, lists, repeats, failures) and comparison rules of the generated types.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "quorlane/exceptions/RpcException.h"
#include "telsg/gen/ConnectivityTypes.h"
#include "telsg/gen/TelSGProviderConnectionSettingServiceParameters.h"
#include "telsg/gen/TelSGServiceParameters.h"
#include "telsg/gen/TelephoneSGTypes.h"
#include "telsg/test/TestBytes.h"

using namespace telsg::test;
using quorlane::exceptions::RpcErrorCode;
using quorlane::exceptions::RpcException;
namespace conn = communication::connectivity;
namespace phone = communication::telephoneSG;
namespace pcs = communication::telephoneSG::TelSGProviderConnectionSettingServiceParameters;
namespace tel = communication::telephoneSG::TelSGServiceParameters;

namespace {

// Gives 0 when f returns normally, so a test can tell "no failure" from a code. Exceptions of
// other types pass through and fail the test.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RpcException& e) {
        return e.errorCode;
    }
    return 0;
}

}  // namespace

TEST(TelsgReadRules, UnknownAndMistypedFieldsAreSkipped) {
    struct Case {
        const char* name;
        const char* body;
        bool settingsIDSet;
        int32_t settingsID;
        bool autoDNSSet;
    };
    // A body is a run of fields, each a type byte, a two-byte id and the value, closed by 00. So
    // 08 00 01 00 00 00 07 is an i32 with id 1 and value 7, and 02 00 08 01 is a bool with id 8
    // that is true.
    const Case cases[] = {
        {"settingsID as a string", "0B 00 01 00 00 00 02 'ab' 02 00 08 01 00", false, 0, true},
        {"unknown i32", "08 00 63 00 00 00 05 08 00 01 00 00 00 07 00", true, 7, false},
        {"unknown nested struct", "0C 00 20 08 00 01 00 00 00 01 0C 00 02 00 00 02 00 08 01 00", false, 0,
         true},
        {"unknown list of structs", "0F 00 21 0C 00 00 00 02 00 00 08 00 01 00 00 00 09 00", true, 9, false},
        {"descending ids", "02 00 08 01 08 00 01 00 00 00 07 00", true, 7, true},
        {"id repeated, later value stands", "08 00 01 00 00 00 01 08 00 01 00 00 00 02 00", true, 2, false},
    };
    for (const Case& c : cases) {
        conn::ProviderConnectionSetting v;
        // The result 0 means that no bytes are left over. A skipped value has to be consumed to
        // its exact end, or the field after it would be read from the wrong place.
        EXPECT_EQ(decodeInto(v, hexBytes(c.body)), 0u) << c.name;
        EXPECT_EQ(v.isset.settingsID, c.settingsIDSet) << c.name;
        // A skipped field must leave the member at its default as well as its flag unset, which is
        // why the rows without a settingsID expect 0.
        EXPECT_EQ(v.settingsID, c.settingsID) << c.name;
        EXPECT_EQ(v.isset.autoDNS, c.autoDNSSet) << c.name;
        EXPECT_FALSE(v.isset.password) << c.name;
    }
}

TEST(TelsgReadRules, ArgumentStructuresSkipMistypedClientID) {
    tel::setCallWaiting_args asBool;
    EXPECT_EQ(decodeInto(asBool, hexBytes("02 00 31 01 00")), 0u);
    EXPECT_FALSE(asBool.isset.clientID);

    // The value 5 would fit into clientID, but the type code decides: 08 under id 0x31 is not the
    // declared 06, so the field is skipped while settingsID before it is kept.
    pcs::setUserID_args asI32;
    decodeInto(asI32, hexBytes("08 00 01 00 00 00 04 08 00 31 00 00 00 05 00"));
    EXPECT_TRUE(asI32.isset.settingsID);
    EXPECT_FALSE(asI32.isset.clientID);
    EXPECT_EQ(asI32.clientID, 0);

    // Here 0x31 carries the declared type 06 and is read. No status is in the bytes, so its flag
    // stays unset and the read still succeeds.
    tel::callForwardingConfigurationProcessStatusChanged_args noClient;
    EXPECT_EQ(decodeInto(noClient, hexBytes("06 00 31 00 07 00")), 0u);
    EXPECT_FALSE(noClient.isset.status);
}

TEST(TelsgReadRules, ListOfAnotherElementTypeIsConsumedAndLeftEmpty) {
    tel::getNetworkOperatingModes_result modes;
    // Three elements are put in beforehand because a fresh list would be empty anyway; this way
    // the test shows that reading drops the old content.
    modes.success.resize(3);
    // The header names element type 08 and count 2, while the member holds records. Both integers
    // are skipped, yet the field counts as set, since the list itself arrived.
    decodeInto(modes, hexBytes("0F 00 00 08 00 00 00 02 00 00 00 01 00 00 00 02 00"));
    EXPECT_TRUE(modes.success.empty());
    EXPECT_TRUE(modes.isset.success);

    pcs::getProviderList_result providers;
    decodeInto(providers, hexBytes("0F 00 00 0B 00 00 00 01 00 00 00 01 'x' 00"));
    EXPECT_TRUE(providers.success.empty());
    EXPECT_TRUE(providers.isset.success);

    conn::InternetAccessPoint iap;
    decodeInto(iap, hexBytes("0F 00 03 0B 00 00 00 01 00 00 00 00 00"));
    EXPECT_TRUE(iap.isset.deviceType);
    // The set flag alone makes the field appear in the text, even with no elements.
    EXPECT_EQ(iap.toString(), "InternetAccessPoint(deviceType: [])");
    // Written back as an empty list of the declared element type.
    EXPECT_EQ(hexText(encode(iap)), "0F 00 03 08 00 00 00 00 00");
}

TEST(TelsgReadRules, NestedRecordReadTwiceKeepsFieldsTheSecondLacks) {
    conn::InternetAccessPoint iap;
    // Field 6 comes twice, first with settingsID 5 and then with only autoDNS. The second read
    // goes into the same nested record without resetting it, so the result is a merge of both,
    // whereas a repeated plain field is simply overwritten.
    decodeInto(iap, hexBytes("0C 00 06 08 00 01 00 00 00 05 00 0C 00 06 02 00 08 01 00 00"));
    EXPECT_EQ(iap.connectionSettings.settingsID, 5);
    EXPECT_TRUE(iap.connectionSettings.isset.settingsID);
    EXPECT_TRUE(iap.connectionSettings.isset.autoDNS);
}

TEST(TelsgReadRules, FailuresPropagateAndKeepWhatWasRead) {
    tel::setCallWaiting_args cut;
    // isActive is complete, but the two-byte clientID has only one byte left. A flag is set after
    // its value has been read, so the failing field stays unset and the earlier one survives.
    EXPECT_EQ(errorOf([&] { decodeInto(cut, hexBytes("02 00 01 01 06 00 31 00")); }),
              RpcErrorCode::E_BUFFER_END_OF_FILE);
    EXPECT_TRUE(cut.isset.isActive);
    EXPECT_FALSE(cut.isset.clientID);

    tel::getNetworkOperatingModes_result negative;
    // The count FF FF FF FF is -1 as a signed number. It is refused before the field is marked as
    // set.
    EXPECT_EQ(errorOf([&] { decodeInto(negative, hexBytes("0F 00 00 0C FF FF FF FF 00")); }),
              RpcErrorCode::E_PROTOCOL_NEGATIVE_SIZE);
    EXPECT_FALSE(negative.isset.success);

    phone::TelSGCountryInfo noStop;
    // The string is complete and only the closing 00 is absent, so the failure comes when the next
    // field's type byte is read.
    EXPECT_EQ(errorOf([&] { decodeInto(noStop, hexBytes("0B 00 01 00 00 00 01 'a'")); }),
              RpcErrorCode::E_BUFFER_END_OF_FILE);
    EXPECT_TRUE(noStop.isset.countryID);
}

namespace {

// A protocol that believes any list count, to show that reading never reserves from the count.
class TrustingProtocol : public quorlane::protocol::RpcBinaryProtocol {
public:
    // Takes the element type and the four count bytes as they come, so 7F FF FF FF reaches the
    // caller as 2147483647 elements.
    void readListBegin(quorlane::transport::RpcMessageBuffer& buffer,
                       quorlane::protocol::RpcType::type& elementType, uint32_t& count) override {
        int8_t type = 0;
        readByte(buffer, type);
        int32_t raw = 0;
        readI32(buffer, raw);
        elementType = static_cast<quorlane::protocol::RpcType::type>(type);
        count = static_cast<uint32_t>(raw);
    }
};

}  // namespace

TEST(TelsgReadRules, HugeListCountIsNeverPreallocated) {
    // After the huge count there are bytes for exactly one element: an i32 field of value 0 and
    // its stop byte. The second element already finds the buffer empty.
    const Bytes body = hexBytes("0F 00 00 0C 7F FF FF FF 08 00 01 00 00 00 00 00");
    tel::getNetworkOperatingModes_result guarded;
    // Any library error will do here; the exact code matters only for the unguarded read below.
    EXPECT_NE(errorOf([&] { decodeInto(guarded, body); }), 0);

    // Without the protocol's guard the elements run out of bytes long before memory does.
    TrustingProtocol trusting;
    auto buffer = received(body);
    tel::getNetworkOperatingModes_result trusted;
    EXPECT_EQ(errorOf([&] { trusted.read(*buffer, &trusting); }), RpcErrorCode::E_BUFFER_END_OF_FILE);
    // One element was complete and a second may have been appended before its read failed, hence
    // at most two.
    EXPECT_LE(trusted.success.size(), 2u);
}

TEST(TelsgCompare, UnsetIsSmallerAndDefaultValueDiffersFromUnset) {
    phone::NetworkProvider unset;
    phone::NetworkProvider zero;
    zero.isset.isSelectable = true;  // false, but set
    EXPECT_FALSE(unset == zero);
    EXPECT_TRUE(unset < zero);
    EXPECT_TRUE(zero > unset);
    EXPECT_FALSE(zero < unset);

    // With both flags unset the values are not compared. RoundTrip::record depends on this,
    // because RandomFiller also gives values to unset fields, and these are lost in writing.
    phone::NetworkProvider valueIgnored = unset;
    valueIgnored.name = "not looked at";
    EXPECT_TRUE(valueIgnored == unset);
    EXPECT_FALSE(valueIgnored < unset || valueIgnored > unset);
}

TEST(TelsgCompare, FieldsDecideInIdOrder) {
    phone::TelSGCountryInfo a;
    phone::TelSGCountryInfo b;
    // The names are ordered the other way round, so a < b can only come from countryID, the field
    // with the lower id.
    a.countryID = "DE";
    b.countryID = "DEU";  // a proper prefix is smaller
    a.countryName = "z";
    b.countryName = "a";
    a.isset.countryID = b.isset.countryID = a.isset.countryName = b.isset.countryName = true;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(a > b);

    // 0xC4 is 196 unsigned and greater than 'D', which is 68. As a signed char it would be -60 and
    // turn the result around.
    b.countryID = "\xC4";  // bytes compare unsigned
    EXPECT_TRUE(a < b);

    b.countryID = a.countryID;  // tie passes on to the name
    EXPECT_TRUE(a > b);
    EXPECT_FALSE(a < b);

    // Integers compare as signed numbers; by their raw bytes -1 would come after 1.
    phone::TelSGProviderInfo negative;
    phone::TelSGProviderInfo positive;
    negative.providerID = -1;
    positive.providerID = 1;
    negative.isset.providerID = positive.isset.providerID = true;
    EXPECT_TRUE(negative < positive);
}

// Two records that differ only in lists are unequal, yet neither is smaller. A std::set or
// std::map ordered by < would therefore treat them as the same key.
TEST(TelsgCompare, ListsTakePartInEqualityButNotInOrder) {
    conn::InternetAccessPoint a;
    conn::InternetAccessPoint b;
    a.deviceType = {conn::AccessPointDeviceType::TEL_SG};
    a.isset.deviceType = true;  // b's list is not even set
    b.dataPlanInformation.resize(2);
    b.isset.dataPlanInformation = true;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);

    // Once a field that takes part in the order differs, it decides: set is greater than unset,
    // whatever the lists hold.
    a.accessPointID = 1;
    a.isset.accessPointID = true;
    EXPECT_TRUE(a > b);
}

TEST(TelsgCompare, NestedRecordsAndNanDoubles) {
    conn::DataVolumeCounter nan;
    conn::DataVolumeCounter one;
    nan.transmittedData = std::numeric_limits<double>::quiet_NaN();
    one.transmittedData = 1.0;
    nan.isset.transmittedData = one.isset.transmittedData = true;
    nan.receivedData = 1.0;
    one.receivedData = 2.0;
    nan.isset.receivedData = one.isset.receivedData = true;
    // NaN is neither less nor greater than 1.0, so transmittedData passes the decision on and
    // receivedData settles it with 1.0 < 2.0. Equality has no such way out: a record holding NaN
    // does not even equal itself.
    EXPECT_TRUE(nan < one);  // NaN ties, the next field decides
    EXPECT_FALSE(nan == nan);

    // The outer order follows the nested record's own comparison, including its handling of NaN.
    conn::InternetAccessPoint a;
    conn::InternetAccessPoint b;
    a.isset.dataVolumeCounter = b.isset.dataVolumeCounter = true;
    a.dataVolumeCounter = nan;
    b.dataVolumeCounter = one;
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
}

TEST(TelsgCompare, ExceptionsCompareOwnFieldThenCodeThenMessage) {
    // The messages "b" and "a" point the other way, so the expected result shows that reason, set
    // against unset, is looked at before the message.
    exceptions::OperationNotSupported unsetReason("b");
    exceptions::OperationNotSupported emptyReason("a");
    emptyReason.isset.reason = true;
    EXPECT_TRUE(emptyReason > unsetReason);
    EXPECT_FALSE(emptyReason == unsetReason);

    exceptions::InvalidValueException x("x");
    exceptions::InvalidValueException y("y");
    EXPECT_TRUE(x < y);
    EXPECT_TRUE(y > x);
    // Same message and unset value on both sides, so only the changed code can make otherCode
    // smaller.
    exceptions::InvalidValueException otherCode("x");
    otherCode.errorCode = RpcErrorCode::E_NO_ERROR;
    EXPECT_TRUE(otherCode < x);
    EXPECT_TRUE(x == exceptions::InvalidValueException("x"));
}

TEST(TelsgExceptions, ReadSkipsErrorCodeAndKeepsUserDefined) {
    exceptions::InvalidValueException e;
    // Field 1 offers the error code 256, which is consumed but not stored. Field 2 becomes the
    // message and field 3 the value -1.
    decodeInto(e, hexBytes("08 00 01 00 00 01 00 0B 00 02 00 00 00 01 'm' 08 00 03 FF FF FF FF 00"));
    EXPECT_EQ(e.errorCode, RpcErrorCode::E_USER_DEFINED);
    EXPECT_STREQ(e.what(), "E_USER_DEFINED");
    EXPECT_EQ(e.message, "m");
    EXPECT_TRUE(e.isset.value);
    EXPECT_EQ(e.value, -1);

    exceptions::OperationNotSupported reason;
    // A set but empty reason is written as field 3 with length 0. The error code and the empty
    // message do not appear in the bytes.
    reason.isset.reason = true;
    EXPECT_EQ(hexText(encode(reason)), "0B 00 03 00 00 00 00 00");
}
