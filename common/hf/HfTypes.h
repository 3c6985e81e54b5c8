// Enumerations of the hands-free gateway interface, with their names for log lines.
#pragma once

#include <cstdint>
#include <ostream>

namespace hf {

// One bit of the audio gateway's supported-features bit map; 4 bytes on the wire.
enum class HfGwFeature : std::uint32_t {
    threeWay = 1,
    echoNoice = 2,
    voiceRecognition = 4,
    inBandRing = 8,
    voiceTag = 16,
    callRegister = 32,
    enhCallSetup = 64,
    enhCallCtrl = 128,
    extendeErrors = 256,
    codecNegotiation = 512,
    hfIndicators = 1024,
    s4Settings = 2048,
    none = 0xFFFFFFFFu,
};

// The gateway's +CIND indicators; 1 byte.
enum class HfGwIndicator : std::uint8_t {
    call = 0,
    signal = 1,
    service = 2,
    roaming = 3,
    battCharg = 4,
    callSetup = 5,
    callHeld = 6,
    unknown = 7,
};

// One +CHLD capability of the gateway; 1 byte.
enum class HfGwHoldFeature : std::uint8_t {
    releaseHeldCalls = 0,
    releaseActiveCalls = 1,
    releaseSpecificCall = 2,
    holdActiveCalls = 3,
    holdSpecificCall = 4,
    addHeldCall = 5,
    callTransfer = 6,
};

// Reason of a failed call-control command; 22 is no error; 1 byte.
enum class CmeError : std::uint8_t {
    noConnection = 0,
    opNotAllowed = 1,
    opNotSupported = 2,
    phSinPinRequired = 3,
    simNotInserted = 4,
    simPinRequired = 5,
    simPukRequired = 6,
    simFailure = 7,
    simBusy = 8,
    incorrectPassword = 9,
    simPin2Required = 10,
    simPuk2Required = 11,
    memoryFull = 12,
    invalidIndex = 13,
    memoryFailure = 14,
    textStringToLong = 15,
    invalidCharsInTextString = 16,
    dialStringToLong = 17,
    invalidCharsInDialString = 18,
    noNetworkService = 19,
    networkNotAllowed = 20,
    unknown = 21,
    no = 22,
};

// Type of a telephone number; 1 byte.
enum class NumberFormat : std::uint8_t {
    typeUnknown = 0,
    typeInternational = 1,
    typeNational = 2,
    typeNetworkSpecific = 3,
    typeDedicatedAcc = 4,
    planUnknown = 5,
    planIsdnTelephony = 6,
    planDataNumbering = 7,
    planTelexNumbering = 8,
    planNational = 9,
    planPrivate = 10,
    internationalIsdn = 11,
    isdnTelephony = 12,
    nationalIsdn = 13,
};

// State of a call in the current-calls list; 1 byte.
enum class CallStatus : std::uint8_t {
    active = 0,
    held = 1,
    dialing = 2,
    alerting = 3,
    incoming = 4,
    waiting = 5,
    respHold = 6,
    none = 7,
};

enum class CallMode : std::uint8_t { voice = 0, data = 1, fax = 2 };

// The +CHLD action a client asks for; 1 byte.
enum class HoldAction : std::uint8_t {
    releaseWaitingHeldCalls = 0,
    releaseAcitveCals = 1,
    holdActiveCalls = 2,
    addHeldCall = 3,
    explicitTransfer = 4,
};

// Response-and-hold state or request (+BTRH); 1 byte.
enum class RespHoldAction : std::uint8_t { no = 0, hold = 1, accept = 2, reject = 3 };

// Kind of device on a hands-free gateway channel; never travels.
enum class HfDeviceType : std::uint8_t { headset = 0, headunit = 1 };

const char* toString(HfGwFeature value);
const char* toString(HfGwIndicator value);
const char* toString(HfGwHoldFeature value);
const char* toString(CmeError value);
const char* toString(NumberFormat value);
const char* toString(CallStatus value);
const char* toString(CallMode value);
const char* toString(HoldAction value);
const char* toString(RespHoldAction value);
const char* toString(HfDeviceType value);

std::ostream& operator<<(std::ostream& out, HfGwFeature value);
std::ostream& operator<<(std::ostream& out, HfGwIndicator value);
std::ostream& operator<<(std::ostream& out, HfGwHoldFeature value);
std::ostream& operator<<(std::ostream& out, CmeError value);
std::ostream& operator<<(std::ostream& out, NumberFormat value);
std::ostream& operator<<(std::ostream& out, CallStatus value);
std::ostream& operator<<(std::ostream& out, CallMode value);
std::ostream& operator<<(std::ostream& out, HoldAction value);
std::ostream& operator<<(std::ostream& out, RespHoldAction value);
std::ostream& operator<<(std::ostream& out, HfDeviceType value);

// The feature when the value is exactly one of the twelve feature bits, else none.
HfGwFeature toHfGwFeature(unsigned int value);

// The reason of a failed command from its +CME ERROR code; unknown for codes without one.
CmeError toCmeError(unsigned int cmeCode);

// The number type of a type-of-address octet; typeUnknown for octets not listed.
NumberFormat toNumberFormat(unsigned char typeOfAddress);

}  // namespace hf
