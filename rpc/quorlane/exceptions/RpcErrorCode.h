/*
 * Defines the numeric error codes that RpcException carries, and declares what turns a number back
 * into a name. The number is what travels: RpcException writes it as a 32-bit field and, on
 * reading, casts whatever arrives back to the enum. A received value may therefore match no
 * enumerator, and errorCodeName has a fallback text for that case.
 */
#pragma once

#include <cstdint>
#include <map>

namespace quorlane {
namespace exceptions {

struct RpcErrorCode {
    // The fixed int32_t underlying type matches the I32 wire field and makes every 32-bit value
    // legal to cast to this enum. Changing an existing number changes its meaning for peers that
    // still use the old one.
    enum type : int32_t {
        E_NO_ERROR = 0,
        E_USER_DEFINED = 1,
        E_OBJECT_DISPOSED = 2,
        E_TRANSPORT_NOT_OPEN = 256,
        E_TRANSPORT_TIMED_OUT = 257,
        E_TRANSPORT_END_OF_FILE = 258,
        E_TRANSPORT_INTERRUPTED = 259,
        E_TRANSPORT_BAD_ARGS = 260,
        E_TRANSPORT_CORRUPTED_DATA = 261,
        E_TRANSPORT_INTERNAL_ERROR = 262,
        E_TRANSPORT_ALREADY_OPEN = 263,
        E_TRANSPORT_CAN_NOT_CONNECT = 264,
        E_TRANSPORT_CLOSED = 265,
        E_TRANSPORT_MAX_MESSAGE_SIZE_EXCEEDED = 266,
        E_TRANSPORT_DOES_NOT_SUPPORT_SUBSCRIPTIONS = 267,
        E_TRANSPORT_DOES_NOT_SUPPORT_AUTO_RECONNECT = 268,
        E_TRANSPORT_RECONNECT_INTERVAL_OUT_OF_RANGE = 269,
        E_PROTOCOL_INVALID_DATA = 288,
        E_PROTOCOL_NEGATIVE_SIZE = 289,
        E_PROTOCOL_SIZE_LIMIT = 290,
        E_PROTOCOL_BAD_VERSION = 291,
        E_PROTOCOL_UNKOWN_VERSION = 292,
        E_PROTOCOL_NOT_IMPLEMENTED = 293,
        E_COLLECTION_MEMBER_IS_NULL = 294,
        E_BUFFER_END_OF_FILE = 320,
        E_BUFFER_NOT_COPYABLE = 321,
        E_CALLRESULT_UNKOWN_SERVICE = 512,
        E_CALLRESULT_UNKNOWN_METHOD = 513,
        E_CALLRESULT_INVALID_MESSAGE_TYPE = 514,
        E_CALLRESULT_INVALID_SEQUENCE_ID = 515,
        E_CALLRESULT_NOT_AUTHORIZED = 516,
        E_OPERATION_MISSING_RESULT = 768,
        E_OPERATION_TIMED_OUT = 769,
        E_OPERATION_CANCELED = 770,
        E_CLIENT_TYPE_INVALID = 1024,
        E_FACTORY_DID_NOT_PROVIDE_VALID_CLIENT = 1025,
        E_URI_MISSING = 1026,
        E_CLIENT_URI_CONTAINS_INVALID_SERVICEID = 1027,
        E_INCOMPATIBLE_SERVICE_TYPE = 1028,
        E_CLIENT_ASYNCRESULT_TYPE_INVALID = 1029,
        E_SERVER_IMPL_ISNULL = 1072,
        E_BROKER_CANT_CREATE_SERVER_BAD_ARGS = 1120,
        E_BROKER_CANT_RESOLVE_TRANSPORT = 1121,
        E_BROKER_MAX_SERVICES_REGISTERED = 1122,
        E_BROKER_SERVICE_ID_ALREADY_IN_USE = 1123,
        E_BROKER_CANT_OPEN_LOG_FILE = 1124,
        E_INVALID_IP_ADDRESS = 1125,
        E_UNKOWN = -1
    };
};

// Equals the number of enumerators above, with E_NO_ERROR and E_UNKOWN included. A new code needs
// this count raised, since it sizes both arrays below.
constexpr int kErrorCodeCount = 48;
extern const int _kTErrorCodeValues[kErrorCodeCount];
extern const char* const _kTErrorCodeNames[kErrorCodeCount];
extern const std::map<int, const char*> _TErrorCode_VALUES_TO_NAMES;

// Name of a code, or "E_UNKNOWN" for a value outside the table.
const char* errorCodeName(int code);

}  // namespace exceptions
}  // namespace quorlane
