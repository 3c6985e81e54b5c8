// Every worked byte example of the records, exceptions and service structures, as one table:
// the value encodes to the bytes, and the bytes decode to a value that encodes to them again.
#include <gtest/gtest.h>

#include <functional>

#include "quorlane/utility/Fnv1a.h"
#include "telsg/gen/ConnectivityTypes.h"
#include "telsg/gen/TelSGProviderConnectionSettingServiceParameters.h"
#include "telsg/gen/TelSGServiceParameters.h"
#include "telsg/test/TestBytes.h"

using namespace telsg::test;
namespace conn = communication::connectivity;
namespace pcs = communication::telephoneSG::TelSGProviderConnectionSettingServiceParameters;
namespace tel = communication::telephoneSG::TelSGServiceParameters;

namespace {

// The two functions hide the record type, so that cases for different structures fit in one
// vector. Both return plain bytes, and no structure needs a comparison operator.
struct WireCase {
    const char* name;
    std::function<Bytes()> encode;
    std::function<Bytes(const Bytes&)> reencode;
    const char* hex;
};

// T must be named at each call, since it cannot be deduced from a lambda passed as std::function.
// The second function goes from bytes to value to bytes, so a field or flag lost in reading shows
// up as missing output.
template <class T>
WireCase wireCase(const char* name, std::function<void(T&)> set, const char* hex) {
    // Captured by value because the returned function outlives this call and its parameter.
    return {name,
            [set] {
                // Starting from a default value each time means that only what the setter assigns
                // can reach the bytes.
                T value;
                set(value);
                return encode(value);
            },
            [](const Bytes& bytes) { return encode(decode<T>(bytes)); }, hex};
}

const std::string kPcsType = "communication.telephoneSG.TelSGProviderConnectionSettingService";

// A field is written as a type byte, a two-byte id and its value, and a record ends with 00. For
// settingsID 7 that is 08, 00 01, 00 00 00 07, then 00; a record with nothing set is the lone 00.
std::vector<WireCase> cases() {
    return {
        wireCase<conn::ProviderConnectionSetting>(
            "record with no field set", [](auto&) {}, "00"),
        wireCase<conn::ProviderConnectionSetting>(
            "settingsID 7",
            [](auto& v) {
                v.settingsID = 7;
                // Without the flag the value would be skipped and the record would shrink to 00.
                v.isset.settingsID = true;
            },
            "08 00 01 00 00 00 07 00"),
        wireCase<conn::ProviderConnectionSetting>(
            "autoDNS true",
            [](auto& v) {
                // A bool takes a single value byte, so this field needs four bytes in all before
                // the closing 00.
                v.autoDNS = true;
                v.isset.autoDNS = true;
            },
            "02 00 08 01 00"),
        wireCase<exceptions::OperationNotSupported>(
            "OperationNotSupported NO SIM without reason", [](auto& v) { v.message = "NO SIM"; },
            "0B 00 02 00 00 00 06 'NO SIM' 00"),
        wireCase<pcs::setAutoDNSStatus_args>(
            "setAutoDNSStatus request",
            [](auto& v) {
                v.settingsID = 7;
                v.isActivated = true;
                // clientID has id 00 31, which is 49, and is written after the fields with low
                // ids. Its value takes two bytes, 00 03, where settingsID takes four.
                v.clientID = 3;
                v.isset.settingsID = v.isset.isActivated = v.isset.clientID = true;
            },
            "08 00 01 00 00 00 07 02 00 02 01 06 00 31 00 03 00"),
        wireCase<pcs::setAutoDNSStatus_result>(
            "setAutoDNSStatus success", [](auto&) {}, "00"),
        wireCase<pcs::setAutoDNSStatus_result>(
            "setAutoDNSStatus fails with NO SIM",
            [](auto& v) {
                // The message is written without a flag of its own, but x1 needs one to appear in
                // the result. The bytes end in two 00s: the first closes the exception, the second
                // the result around it.
                v.x1.message = "NO SIM";
                v.isset.x1 = true;
            },
            "0C 00 33 0B 00 02 00 00 00 06 'NO SIM' 00 00"),
        wireCase<pcs::getServiceDescriptor_args>(
            "getServiceDescriptor request", [](auto&) {}, "00"),
        wireCase<pcs::subscribe_result>(
            "subscribe success", [](auto&) {}, "00"),
        wireCase<pcs::getServiceDescriptor_result>(
            "getServiceDescriptor reply",
            [](auto& v) {
                // The bytes depend on both constants: the type name has 63 characters, hence the
                // length 3F, and the version must be '1.6'. The reply sits in field 0, and again
                // the inner and outer records each add a closing 00.
                v.success = quorlane::RpcServiceDescriptor(pcs::kServiceType, pcs::kServiceVersion);
                v.isset.success = true;
            },
            "0C 00 00 0B 00 01 00 00 00 3F "
            "'communication.telephoneSG.TelSGProviderConnectionSettingService' "
            "0B 00 02 00 00 00 03 '1.6' 00 00"),
        wireCase<tel::setCallWaiting_args>(
            "setCallWaiting both flags",
            [](auto& v) {
                v.isActive = true;
                v.clientID = 7;
                v.isset.isActive = v.isset.clientID = true;
            },
            "02 00 01 01 06 00 31 00 07 00"),
        wireCase<tel::setCallWaiting_args>(
            "setCallWaiting clientID only",
            [](auto& v) {
                // Assigned on purpose without its flag: the bytes must hold clientID alone,
                // although isActive is true.
                v.isActive = true;
                v.clientID = 7;
                v.isset.clientID = true;
            },
            "06 00 31 00 07 00"),
        wireCase<tel::isRoamingDataConnectionPermitted_result>(
            "isRoamingDataConnectionPermitted success 2",
            [](auto& v) {
                // An enumerator travels as its number in four bytes, here 2, and a success value
                // uses field id 0.
                v.success = communication::telephoneSG::RoamingPermissionStatus::PERMITTED;
                v.isset.success = true;
            },
            "08 00 00 00 00 00 02 00"),
        wireCase<tel::setNetworkProvider_args>(
            "setNetworkProvider abc",
            [](auto& v) {
                // A string is written as a four-byte length, 3, followed by its characters without
                // a terminator.
                v.networkProviderID = "abc";
                v.clientID = 1;
                v.isset.networkProviderID = v.isset.clientID = true;
            },
            "0B 00 01 00 00 00 03 61 62 63 06 00 31 00 01 00"),
        wireCase<tel::getNetworkOperatingModes_result>(
            "getNetworkOperatingModes empty list", [](auto& v) { v.isset.success = true; },
            "0F 00 00 0C 00 00 00 00 00"),
        wireCase<tel::getCallForwarding_args>(
            "getCallForwarding has no clientID",
            [](auto& v) {
                v.forwardingType = communication::telephoneSG::CallForwardingType::ON_BUSY;
                v.isset.forwardingType = true;
            },
            "08 00 01 00 00 00 01 00"),
        wireCase<tel::privacyModeChanged_args>(
            "privacyModeChanged",
            [](auto& v) {
                // The body equals that of "setCallWaiting both flags" byte for byte. Nothing in it
                // names the function; that is the task of the message header, tested at the end.
                v.isEnabled = true;
                v.clientID = 7;
                v.isset.isEnabled = v.isset.clientID = true;
            },
            "02 00 01 01 06 00 31 00 07 00"),
        wireCase<tel::callForwardingConfigurationProcessStatusChanged_args>(
            "callForwardingConfigurationProcessStatusChanged",
            [](auto& v) {
                v.status = communication::telephoneSG::TelSGProcessStatus::IN_PROGRESS;
                // SUCCESS is 0 and is still written out as four zero bytes, because the flag
                // decides and not the value.
                v.result = communication::telephoneSG::TelSGProcessResult::SUCCESS;
                v.isset.status = v.isset.result = true;
            },
            "08 00 01 00 00 00 01 08 00 02 00 00 00 00 00"),
        wireCase<tel::ussdCodeResultNotification_args>(
            "ussdCodeResultNotification abc",
            [](auto& v) {
                v.ussdResult = "abc";
                v.clientID = 1;
                v.isset.ussdResult = v.isset.clientID = true;
            },
            "0B 00 01 00 00 00 03 61 62 63 06 00 31 00 01 00"),
        wireCase<tel::replyNetworkProviderList_args>(
            "replyNetworkProviderList empty list",
            [](auto& v) {
                // The handle is a single signed byte, so -1 becomes FF.
                v.requestHandle = -1;
                v.clientID = 2;
                // The list, status and result are only flagged, not assigned, so their defaults
                // are written: a list header with element type 0C and count 0, then two zero
                // enumerators.
                v.isset.networkProviders = v.isset.requestHandle = v.isset.status = v.isset.result =
                    v.isset.clientID = true;
            },
            "0F 00 01 0C 00 00 00 00 03 00 02 FF 08 00 03 00 00 00 00 08 00 04 00 00 00 00 06 00 31 00 02 "
            "00"),
    };
}

}  // namespace

// Decoding starts from the table's bytes and not from the encoder's output, so a mistake shared by
// writer and reader cannot cancel itself out. Comparing hex text makes a mismatch readable, and
// the case name tells which entry failed.
TEST(TelsgWireExamples, EncodeAndDecodeTheWorkedBytes) {
    for (const WireCase& c : cases()) {
        Bytes expected = hexBytes(c.hex);
        EXPECT_EQ(hexText(c.encode()), hexText(expected)) << c.name;
        EXPECT_EQ(hexText(c.reencode(expected)), hexText(expected)) << c.name;
    }
}

TEST(TelsgWireExamples, EventMessageHeaderAndBody) {
    quorlane::protocol::RpcBinaryProtocol protocol;
    quorlane::transport::RpcMessageBuffer buffer;
    quorlane::protocol::RpcMessageHeader header;
    header.serviceId = 0;
    // Taken from the argument structure so that header and body belong to the same event; the
    // expected bytes pin the resulting id as well.
    header.functionId = tel::privacyModeChanged_args::kFunctionId;
    header.messageType = quorlane::protocol::RpcMessageType::EVENT;
    // Four different bytes make the order visible: they must appear as 01 02 03 04, highest byte
    // first.
    header.sequenceId = 0x01020304;
    // Header and body are appended to the same buffer, so the header has to be written first. The
    // expected text is its 16 bytes followed by the 10 body bytes from the table; written() leaves
    // out the room reserved in front of them.
    protocol.writeMessageBegin(buffer, header);
    tel::privacyModeChanged_args event;
    event.isEnabled = true;
    event.clientID = 7;
    event.isset.isEnabled = event.isset.clientID = true;
    event.write(buffer, &protocol);
    EXPECT_EQ(hexText(written(buffer)),
              "80 01 00 05 00 00 00 00 79 C8 32 14 01 02 03 04 02 00 01 01 06 00 31 00 07 00");
}
