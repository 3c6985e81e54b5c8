// Small Bluetooth enumerations with their texts, and the texts of stack codes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "util/Status.h"

namespace bt {

enum class BtProfile : uint8_t { ACL = 0, CMGR = 1, HF = 2, PBAP = 3, SIM = 4, SAP = 5, MAP = 6 };

enum class RemoteDeviceType : uint8_t { undefined = 0, mobile = 1, headunit = 2, headset = 3 };

enum class AccessibilityMode : uint8_t {
    NotAccesible = 1,
    GeneralAccessible = 2,
    SingleAccessible = 3,
    GeneralConnectable = 4,
    SingleConnectable = 5,
};

enum class AuthenticationType : uint8_t { NoAuthentication = 0, PasskeyEntry = 1, SecureSimplePairing = 2 };

enum class RemoteDeviceMask : uint8_t { all = 0, paired = 1 };

// Bluetooth SIG 16-bit service class UUIDs.
enum class SdpServiceClass : uint16_t {
    SerialPort = 0x1101,
    ObexFileTransfer = 0x1106,
    HfAudioGateway = 0x111F,
    SimAccess = 0x112D,
    PbapServer = 0x112F,
    MapServer = 0x1132,
};

const char* toString(BtProfile value);
const char* toString(RemoteDeviceType value);
const char* toString(AccessibilityMode value);
const char* toString(AuthenticationType value);
const char* toString(RemoteDeviceMask value);
const char* toString(SdpServiceClass value);

std::ostream& operator<<(std::ostream& out, BtProfile value);
std::ostream& operator<<(std::ostream& out, RemoteDeviceType value);
std::ostream& operator<<(std::ostream& out, AccessibilityMode value);
std::ostream& operator<<(std::ostream& out, AuthenticationType value);
std::ostream& operator<<(std::ostream& out, RemoteDeviceMask value);
std::ostream& operator<<(std::ostream& out, SdpServiceClass value);

// A stack status code as the common result; codes without a counterpart give 25.
util::Status toStatus(unsigned long status);
// The stack code of a common result (the inverse of toStatus); 32 where there is none.
unsigned long toBtStatus(util::Status status);
// Name of a stack status code without its "BT_STATUS_" prefix, or "UNKNOWN".
const char* btStatusToString(unsigned long status);
// Name of an HCI error code, or "UNKNOWN".
const char* btErrCodeToString(unsigned char code);
// Name of a profile link's disconnection reason (L2CAP and its configuration), or "UNKNOWN".
const char* linkDiscReasonToString(unsigned int reason);
// Service, major and minor classes of a class of device, as text.
std::string codeOfDeviceToString(unsigned int cod);

}  // namespace bt
