/*
 * Maps the hands-free enumerations to log names and raw protocol numbers to enumerators. Each name
 * table feeds one TARN_NAMED_ENUM line, which generates toString and the stream operator on top of
 * names::find. The code tables work the other way round: the position of a number in them yields
 * the enumerator, so their order is tied to the enumerations in HfTypes.h.
 */
#include "hf/HfTypes.h"

#include "hf/NameTable.h"

namespace hf {
namespace {

// Also the list of values that toHfGwFeature accepts, so a new row changes the conversion as well
// as the log text. A combination such as 3 matches no row and prints as "unknown".
const names::Entry kFeatures[] = {{1, "3Way"},
                                  {2, "echoNoice"},
                                  {4, "voiceRecognition"},
                                  {8, "inBandRing"},
                                  {16, "voiceTag"},
                                  {32, "callRegister"},
                                  {64, "enhCallSetup"},
                                  {128, "enhCallCtrl"},
                                  {256, "extendeErrors"},
                                  {512, "codecNegotiation"},
                                  {1024, "hfIndicators"},
                                  {2048, "s4Settings"}};
// The enumerator unknown, 7, has no row and gets its text from the fallback, as does any higher
// number received.
const names::Entry kIndicators[] = {{0, "call"},      {1, "signal"},    {2, "service"}, {3, "roaming"},
                                    {4, "battCharg"}, {5, "callSetup"}, {6, "callHeld"}};
const names::Entry kHoldFeatures[] = {
    {0, "releaseHeldCalls"}, {1, "releaseActiveCalls"}, {2, "releaseSpecificCall"}, {3, "holdActiveCalls"},
    {4, "holdSpecificCall"}, {5, "addHeldCall"},        {6, "callTransfer"}};
// 21 is left out on purpose of the lookup: CmeError::unknown takes the fallback text, while 22
// means that there was no error.
const names::Entry kCmeErrors[] = {{0, "noConnection"},
                                   {1, "opNotAllowed"},
                                   {2, "opNotSupported"},
                                   {3, "phSinPinRequired"},
                                   {4, "simNotInserted"},
                                   {5, "simPinRequired"},
                                   {6, "simPukRequired"},
                                   {7, "simFailure"},
                                   {8, "simBusy"},
                                   {9, "incorrectPassword"},
                                   {10, "simPin2Required"},
                                   {11, "simPuk2Required"},
                                   {12, "memoryFull"},
                                   {13, "invalidIndex"},
                                   {14, "memoryFailure"},
                                   {15, "textStringToLong"},
                                   {16, "invalidCharsInTextString"},
                                   {17, "dialStringToLong"},
                                   {18, "invalidCharsInDialString"},
                                   {19, "noNetworkService"},
                                   {20, "networkNotAllowed"},
                                   {22, "no"}};
// +CME ERROR code of each reason 0 to 20.
const unsigned int kCmeCodes[] = {1,  3,  4,  5,  10, 11, 12, 13, 14, 16, 17,
                                  18, 20, 21, 23, 24, 25, 26, 27, 30, 32};
const names::Entry kNumberFormats[] = {
    {0, "typeUnknown"},        {1, "typeInternational"}, {2, "typeNational"},      {3, "typeNetworkSpecific"},
    {4, "typeDedicatedAcc"},   {5, "planUnknown"},       {6, "planIsdnTelephony"}, {7, "planDataNumbering"},
    {8, "planTelexNumbering"}, {9, "planNational"},      {10, "planPrivate"},      {11, "internationalIsdn"},
    {12, "isdnTelephony"},     {13, "nationalIsdn"}};
// Type-of-address octet of each number format 1 to 13.
const unsigned char kAddressTypes[] = {144, 160, 176, 192, 0, 1, 3, 4, 8, 9, 145, 129, 161};
// Here none is a real row, so "unknown" appears only for numbers above 7.
const names::Entry kCallStatuses[] = {{0, "active"},   {1, "held"},    {2, "dialing"},  {3, "alerting"},
                                      {4, "incoming"}, {5, "waiting"}, {6, "respHold"}, {7, "none"}};
const names::Entry kCallModes[] = {{0, "voice"}, {1, "data"}, {2, "fax"}};
const names::Entry kHoldActions[] = {{0, "releaseWaitingHeldCalls"},
                                     {1, "releaseAcitveCals"},
                                     {2, "holdActiveCalls"},
                                     {3, "addHeldCall"},
                                     {4, "explicitTransfer"}};
// Value 0 has no row because the fallback for this table is "no"; numbers above 3 therefore print
// as "no" too.
const names::Entry kRespHoldActions[] = {{1, "hold"}, {2, "accept"}, {3, "reject"}};
const names::Entry kDeviceTypes[] = {{0, "headset"}, {1, "headunit"}};

}  // namespace

// The returned pointers refer to string literals, so callers may keep them. The stream operator
// prints the name, so a one-byte enumeration never comes out as a character.
TARN_NAMED_ENUM(HfGwFeature, kFeatures, "unknown")
TARN_NAMED_ENUM(HfGwIndicator, kIndicators, "unknown")
TARN_NAMED_ENUM(HfGwHoldFeature, kHoldFeatures, "unknown")
TARN_NAMED_ENUM(CmeError, kCmeErrors, "unknown")
TARN_NAMED_ENUM(NumberFormat, kNumberFormats, "unknown")
TARN_NAMED_ENUM(CallStatus, kCallStatuses, "unknown")
TARN_NAMED_ENUM(CallMode, kCallModes, "unknown")
TARN_NAMED_ENUM(HoldAction, kHoldActions, "unknown")
TARN_NAMED_ENUM(RespHoldAction, kRespHoldActions, "no")
TARN_NAMED_ENUM(HfDeviceType, kDeviceTypes, "unknown")

HfGwFeature toHfGwFeature(unsigned int value) {
    // The whole number is compared, not its bits: 64 gives enhCallSetup, but 96, which is 32 + 64,
    // gives none. A full bit map has to be split into single bits before the call.
    for (const names::Entry& entry : kFeatures) {
        if (entry.value == value) {
            return static_cast<HfGwFeature>(value);
        }
    }
    return HfGwFeature::none;
}

CmeError toCmeError(unsigned int cmeCode) {
    for (std::size_t i = 0; i < sizeof(kCmeCodes) / sizeof(kCmeCodes[0]); ++i) {
        if (kCmeCodes[i] == cmeCode) {
            // The index is the enumerator: code 10 stands at position 4 and becomes
            // simNotInserted, while code 2 is not listed and ends as unknown.
            return static_cast<CmeError>(i);
        }
    }
    return CmeError::unknown;
}

NumberFormat toNumberFormat(unsigned char typeOfAddress) {
    // One byte per entry, so sizeof is the count here, unlike in toCmeError.
    for (std::size_t i = 0; i < sizeof(kAddressTypes); ++i) {
        if (kAddressTypes[i] == typeOfAddress) {
            // The table starts at format 1, hence the offset: octet 145 at position 10 becomes 11,
            // internationalIsdn. Octet 0 is listed at position 4 and becomes planUnknown, not
            // typeUnknown.
            return static_cast<NumberFormat>(i + 1);
        }
    }
    return NumberFormat::typeUnknown;
}

}  // namespace hf
