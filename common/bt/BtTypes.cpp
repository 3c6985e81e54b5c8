/*
 * Turns the numbers of the Bluetooth side into readable text and converts status codes to and from
 * util::Status. Most texts come from small tables of value and name that lookup() searches, with a
 * fallback chosen by the caller, while HCI errors sit in an array indexed by code. The functions
 * that return a plain pointer hand out string literals, so the caller may keep the pointer and
 * must not free it. Only the text for a device class is put together at run time.
 */
#include "bt/BtTypes.h"

namespace bt {
namespace {

// One table row. The key is an unsigned long so that enum values, status codes and bit fields can
// share the same search.
struct Named {
    unsigned long value;
    const char* text;
};

// N is deduced from the array, so rows can be added without keeping a count. The first match wins,
// and a value without a row gives the fallback, so callers never receive a null pointer.
template <size_t N>
const char* lookup(const Named (&table)[N], unsigned long value, const char* fallback) {
    for (const auto& entry : table) {
        if (entry.value == value) {
            return entry.text;
        }
    }
    return fallback;
}

// Widens an enum value to the key type of the tables. A scoped enum does not convert by itself, so
// the cast has to be written out.
template <class E>
unsigned long raw(E value) {
    return static_cast<unsigned long>(value);
}

const Named kProfiles[] = {{0, "ACL"}, {1, "CMGR"}, {2, "HF"}, {3, "PBAP"},
                           {4, "SIM"}, {5, "SAP"},  {6, "MAP"}};
// There is no row for 0, so a zero device type prints as "undefined".
const Named kDeviceTypes[] = {{1, "mobile"}, {2, "headunit"}, {3, "headset"}};
const Named kAccessibility[] = {{1, "NotAccesible"},
                                {2, "GeneralAccessible"},
                                {3, " SingleAccessible"},
                                {4, "GeneralConnectable"},
                                {5, "SingleConnectable"}};
const Named kAuthentication[] = {{0, "NoAuthentication"}, {1, "PasskeyEntry"}, {2, "SecureSimplePairing"}};
const Named kDeviceMasks[] = {{0, "all"}, {1, "paired"}};
// The keys are the 16-bit service class numbers that Bluetooth assigns for service discovery, so
// they are fixed from outside.
const Named kServiceClasses[] = {{0x1101, "SerialPort"},     {0x1106, "ObexFileTransfer"},
                                 {0x111F, "HfAudioGateway"}, {0x112D, "SimAccess"},
                                 {0x112F, "PbapServer"},     {0x1132, "MapServer"}};

// Codes 6 to 10 have no row and print as "UNKNOWN". The table names more codes than toStatus() can
// convert: 21, 22, 24 and 32 have a text here but no counterpart in util::Status.
const Named kStatuses[] = {{0, "SUCCESS"},
                           {1, "FAILED"},
                           {2, "PENDING"},
                           {3, "DISCONNECT"},
                           {4, "NO_LINK"},
                           {5, "IN_USE"},
                           {11, "BUSY"},
                           {12, "NO_RESOURCES"},
                           {13, "NOT_FOUND"},
                           {14, "DEVICE_NOT_FOUND"},
                           {15, "CONNECTION_FAILED"},
                           {16, "TIMEOUT"},
                           {17, "NO_CONNECTION"},
                           {18, "INVALID_PARM"},
                           {19, "IN_PROGRESS"},
                           {20, "RESTRICTED"},
                           {21, "INVALID_TYPE"},
                           {22, "HCI_INIT_ERR"},
                           {23, "NOT_SUPPORTED"},
                           {24, "SDP_CONT_STATE"},
                           {25, "CANCELLED"},
                           {26, "QOS_FAILED"},
                           {27, "NOT_READY"},
                           {28, "FAIL_SECURITY"},
                           {29, "PROTOCOL_ERROR"},
                           {30, "CACHE_CLEARED"},
                           {31, "FULL"},
                           {32, "PRIVACY_ERROR"}};

// HCI error codes 0x00 to 0x40, by code.
const char* const kHciErrors[] = {"NO_ERROR",
                                  "UNKNOWN_HCI_CMD",
                                  "NO_CONNECTION",
                                  "HARDWARE_FAILURE",
                                  "PAGE_TIMEOUT",
                                  "AUTHENTICATE_FAILURE",
                                  "MISSING_KEY",
                                  "MEMORY_FULL",
                                  "CONNECTION_TIMEOUT",
                                  "MAX_CONNECTIONS",
                                  "MAX_SCO_CONNECTIONS",
                                  "ACL_ALREADY_EXISTS",
                                  "COMMAND_DISALLOWED",
                                  "LIMITED_RESOURCE",
                                  "SECURITY_ERROR",
                                  "PERSONAL_DEVICE",
                                  "HOST_TIMEOUT",
                                  "UNSUPPORTED_FEATURE",
                                  "INVALID_HCI_PARM",
                                  "USER_TERMINATED",
                                  "LOW_RESOURCES",
                                  "POWER_OFF",
                                  "LOCAL_TERMINATED",
                                  "REPEATED_ATTEMPTS",
                                  "PAIRING_NOT_ALLOWED",
                                  "UNKNOWN_LMP_PDU",
                                  "UNSUPPORTED_REMOTE",
                                  "SCO_OFFSET_REJECT",
                                  "SCO_INTERVAL_REJECT",
                                  "SCO_AIR_MODE_REJECT",
                                  "INVALID_LMP_PARM",
                                  "UNSPECIFIED_ERR",
                                  "UNSUPPORTED_LMP_PARM",
                                  "ROLE_CHG_NOT_ALLOWED",
                                  "LMP_RESPONSE_TIMEOUT",
                                  "LMP_TRANS_COLLISION",
                                  "LMP_PDU_NOT_ALLOWED",
                                  "ENCRYP_MODE_NOT_ACC",
                                  "UNIT_KEY_USED",
                                  "QOS_NOT_SUPPORTED",
                                  "INSTANT_PASSED",
                                  "PAIR_UNITKEY_NO_SUPP",
                                  "DIFF_TRANS_COLLISION",
                                  "INSUFF_RES_SCATTER_MODE",
                                  "QOS_UNACCEPTABLE_PARM",
                                  "QOS_REJECTED",
                                  "CHAN_CLASS_NOT_SUPPORTED",
                                  "INSUFFICIENT_SECURITY",
                                  "PARM_OUT_OF_MAND_RANGE",
                                  "SCAT_MODE_NOT_REQ",
                                  "ROLE_SWITCH_PENDING",
                                  "SCAT_MODE_PARM_CHNG_PEND",
                                  "RESERVED_SLOT_VIOLATION",
                                  "SWITCH_FAILED",
                                  "EXT_INQ_RESP_TOO_LARGE",
                                  "SSP_NOT_SUPPORTED",
                                  "HOST_BUSY_PAIRING",
                                  "CHAN_REJECT_NONE_SUITABLE",
                                  "CONTROLLER_BUSY",
                                  "UNACCEPT_CONN_INTERVAL",
                                  "DIRECTED_ADVERT_TIMEOUT",
                                  "CONNECTION_TERM_MIC_FAIL",
                                  "CONNECTION_FAIL_ESTABLISH",
                                  "MAC_CONNECTION_FAILED",
                                  "COURSE_CLOCK_ADJ_REJECTED"};
// These codes lie above the last HCI code, 0x40, with wide gaps between them, so they are searched
// for instead of indexed.
const Named kStackErrors[] = {{0xD1, "INVALID_SDP_PDU"},    {0xD2, "SDP_DISCONNECT"},
                              {0xD3, "SDP_NO_RESOURCES"},   {0xD4, "SDP_INTERNAL_ERR"},
                              {0xE0, "STORE_LINK_KEY_ERR"}, {0xF1, "NOT_FOUND"},
                              {0xF2, "REQUEST_CANCELLED"}};

// The keys are the major class bits left in their place, bits 8 to 12, so the masked value is
// compared without a shift. The leading space in each text separates it from the opening bracket.
const Named kMajorClasses[] = {{0x000, " MISCELLANEOUS"},    {0x100, " COMPUTER"},     {0x200, " PHONE"},
                               {0x300, " LAN_ACCESS_POINT"}, {0x400, " AUDIO"},        {0x500, " PERIPHERAL"},
                               {0x600, " IMAGING"},          {0x700, " WEARABLE"},     {0x800, " TOY"},
                               {0x900, " HEALTH"},           {0x1F00, " UNCLASSIFIED"}};
// Minor classes of a phone, again unshifted. The field starts at bit 2, which is why the keys go
// up in steps of 4.
const Named kPhoneClasses[] = {{0, " UNCLASSIFIED"}, {4, " CELLULAR"}, {8, " CORDLESS"},
                               {12, " SMART"},       {16, " MODEM"},   {20, " ISDN"}};
// Entry 0 belongs to bit 16 of the device class and entry 7 to bit 23, so the order must not
// change.
const char* const kServiceBits[] = {" POSITIONING",     " NETWORKING", " RENDERING", " CAPTURING",
                                    " OBJECT_TRANSFER", " AUDIO",      " TELEPHONY", " INFORMATION"};

}  // namespace

// A value that arrived from outside may have no enumerator. Profile 7, for example, gives
// "Unknown".
const char* toString(BtProfile value) {
    return lookup(kProfiles, raw(value), "Unknown");
}
const char* toString(RemoteDeviceType value) {
    return lookup(kDeviceTypes, raw(value), "undefined");
}
const char* toString(AccessibilityMode value) {
    return lookup(kAccessibility, raw(value), "Unknown");
}
const char* toString(AuthenticationType value) {
    return lookup(kAuthentication, raw(value), "Unknown");
}
const char* toString(RemoteDeviceMask value) {
    return lookup(kDeviceMasks, raw(value), "Unknown");
}
const char* toString(SdpServiceClass value) {
    return lookup(kServiceClasses, raw(value), "Unknown");
}

// A scoped enum has no conversion to a number, so streaming one would not compile without an
// operator like this.
std::ostream& operator<<(std::ostream& out, BtProfile value) {
    return out << toString(value);
}
std::ostream& operator<<(std::ostream& out, RemoteDeviceType value) {
    return out << toString(value);
}
std::ostream& operator<<(std::ostream& out, AccessibilityMode value) {
    return out << toString(value);
}
std::ostream& operator<<(std::ostream& out, AuthenticationType value) {
    return out << toString(value);
}
std::ostream& operator<<(std::ostream& out, RemoteDeviceMask value) {
    return out << toString(value);
}
std::ostream& operator<<(std::ostream& out, SdpServiceClass value) {
    return out << toString(value);
}

util::Status toStatus(unsigned long status) {
    // Kit codes 0 to 31 by position; 0xFF where util::Status has no counterpart.
    static const uint8_t table[] = {0,    1,  2,    3,  4,  5,  0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    6,    7,  8,    9,  10, 11, 12,   13,   14,   15,   0xFF,
                                    0xFF, 16, 0xFF, 17, 18, 19, 20,   21,   22,   23};
    // The range test comes first, so codes from 32 up do not touch the table. Its entries are one
    // byte each, which makes sizeof equal to their number. Code 23 gives 16, while 24 holds the
    // marker 0xFF and gives 25, as does code 40.
    const uint8_t value = status < sizeof table ? table[status] : 0xFF;
    return static_cast<util::Status>(value == 0xFF ? 25 : value);
}

unsigned long toBtStatus(util::Status status) {
    // Values past the last named one are turned away before the search. Otherwise 25 would match
    // code 6, the first one without a counterpart, because toStatus(6) is 25 too.
    if (static_cast<unsigned>(status) > static_cast<unsigned>(util::Status::full)) {
        return 32;
    }
    // Finds the inverse by running the codes through toStatus(), so there is no second table to
    // keep in step. For status 6, codes 0 to 5 give themselves, 6 to 10 give 25, and 11 matches.
    for (unsigned long code = 0; code < 32; ++code) {
        if (toStatus(code) == status) {
            return code;
        }
    }
    return 32;
}

const char* btStatusToString(unsigned long status) {
    return lookup(kStatuses, status, "UNKNOWN");
}

const char* btErrCodeToString(unsigned char code) {
    // The array has 65 entries, 0x00 to 0x40, and its length sets the limit. Code 0x13 gives
    // "USER_TERMINATED", 0xD2 goes on to the second table and gives "SDP_DISCONNECT", and 0x50 is
    // in neither.
    if (code < sizeof(kHciErrors) / sizeof(kHciErrors[0])) {
        return kHciErrors[code];
    }
    return lookup(kStackErrors, code, "UNKNOWN");
}

// The reasons come in separate groups, 1 to 5, 66 to 68, 129 to 133 and 255, and a number in the
// gaps, 0 included, gives "UNKNOWN".
const char* linkDiscReasonToString(unsigned int reason) {
    switch (reason) {
        case 1:
            return "USER_REQUEST";
        case 2:
            return "REQUEST_TIMEDOUT";
        case 3:
            return "LINK_DISCON";
        case 4:
            return "QOS_VIOLATION";
        case 5:
            return "SECURITY_BLOCK";
        case 66:
            return "CONN_PSM_UNSUPP";
        case 67:
            return "CONN_SECURITY_BLOCK";
        case 68:
            return "CONN_NO_RESOURCES";
        case 129:
            return "CONFIG_UNACCEPT";
        case 130:
            return "CONFIG_REJECT";
        case 131:
            return "CONFIG_OPTIONS";
        case 132:
            return "MAX_RETRANS";
        case 133:
            return "PROTOCOL_ERROR";
        case 255:
            return "NO_SERVICE_FOUND";
        default:
            return "UNKNOWN";
    }
}

// Splits a device class into service bits, major class and minor class. For 0x5A020C the top byte
// 0x5A sets bits 17, 19, 20 and 22, giving NETWORKING, CAPTURING, OBJECT_TRANSFER and TELEPHONY.
// The masks then leave 0x200 for PHONE and 12 for SMART.
std::string codeOfDeviceToString(unsigned int cod) {
    std::string text = "Service Class[";
    for (unsigned bit = 0; bit < 8; ++bit) {
        // Several service bits can be set at once, so each is tested by itself and its text
        // appended.
        if (cod & (1u << (16 + bit))) {
            text += kServiceBits[bit];
        }
    }
    text += " ] Major Device Classes[";
    const unsigned major = cod & 0x1F00;
    // The empty fallback leaves just the closing part, so an unlisted major class shows as empty
    // brackets.
    text += lookup(kMajorClasses, major, "");
    text += " ] Minor Device Class[";
    // The mask keeps bits 2 to 7 and drops the lowest two, which are not part of the minor class.
    const unsigned minor = cod & 0xFC;
    // The meaning of the minor bits depends on the major class, and only phones have a table here.
    // A computer with 0x10C therefore prints "not decoded[12]", although 12 would be SMART for a
    // phone.
    if (major == 0x200) {
        text += lookup(kPhoneClasses, minor, "");
    } else {
        text += " not decoded[" + std::to_string(minor) + "]";
    }
    text += " ]";
    return text;
}

}  // namespace bt
