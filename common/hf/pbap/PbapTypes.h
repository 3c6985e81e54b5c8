// Enumerations of the phonebook interface, their names, conversions from raw numbers,
// and the bit-mask conversions of the PBAP application parameters.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

namespace pbap {

enum class Phonebook : std::uint8_t { local = 1, sim = 2, spd = 4, fav = 8 };

enum class SuppFeature : std::uint32_t {
    download = 1,
    browsing = 2,
    databaseId = 4,
    versionCounter = 8,
    vcardSelector = 16,
    enhancedMissedCalls = 32,
    callerId = 64,
    btUid = 128,
    contactReferencing = 256,
    defaultImageFormat = 512,
};

// Bit numbers of the vCard property mask; 255 stands for a bit without a property.
enum class VcardSelectorBit : std::uint8_t {
    ver = 0,
    fName = 1,
    name = 2,
    photo = 3,
    birthday = 4,
    address = 5,
    delivery = 6,
    tel = 7,
    email = 8,
    mailer = 9,
    timeZone = 10,
    geoPos = 11,
    title = 12,
    role = 13,
    logo = 14,
    agent = 15,
    org = 16,
    note = 17,
    rev = 18,
    sound = 19,
    url = 20,
    uid = 21,
    key = 22,
    nick = 23,
    cat = 24,
    prodid = 25,
    cinfo = 26,
    sstr = 27,
    timrstamp = 28,
    shortcut = 29,
    callerId = 30,
    btId = 31,
    prop = 39,
    invalid = 255,
};

enum class VcardFormat : std::uint8_t { f21 = 0, f30 = 1, invalid = 255 };
enum class VcardSelectorOper : std::uint8_t { sOr = 0, sAnd = 1, invalid = 255 };
enum class VcardSearchAttribute : std::uint8_t { name = 0, number = 1, sound = 2, invalid = 255 };
enum class VcardSortOrder : std::uint8_t { indexed = 0, alpha = 1, phonetical = 2, invalid = 255 };
enum class SetPbFlag : std::uint8_t { none = 0, backup = 1, dontCreate = 2 };

// Outcome of an operation, as the stack reports it.
enum class EventId : std::uint8_t {
    tpConnected = 1,
    tpDisconnected = 2,
    complete = 3,
    aborted = 4,
    continueOper = 5,
    paramsRx = 6,
    dataInd = 12,
    none = 255,
};

enum class OperId : std::uint16_t {
    none = 0,
    connect = 1,
    disconnect = 2,
    setPhonebook = 4,
    pull = 8,
    pullPhonebook = 16,
    pullVcardListing = 32,
    pullVcardEntry = 64,
    invalid = 65535,
};

enum class ParamsRxFlag : std::uint8_t {
    missedCalls = 1,
    phonebookSize = 2,
    dbIdentifier = 4,
    primaryCounter = 8,
    secondaryCounter = 16,
};

const char* toString(Phonebook value);
const char* toString(SuppFeature value);
const char* toString(VcardSelectorBit value);
const char* toString(VcardFormat value);
const char* toString(VcardSelectorOper value);
const char* toString(VcardSearchAttribute value);
const char* toString(VcardSortOrder value);
const char* toString(SetPbFlag value);
const char* toString(EventId value);
const char* toString(OperId value);
const char* toString(ParamsRxFlag value);

std::ostream& operator<<(std::ostream& out, Phonebook value);
std::ostream& operator<<(std::ostream& out, SuppFeature value);
std::ostream& operator<<(std::ostream& out, VcardSelectorBit value);
std::ostream& operator<<(std::ostream& out, VcardFormat value);
std::ostream& operator<<(std::ostream& out, VcardSelectorOper value);
std::ostream& operator<<(std::ostream& out, VcardSearchAttribute value);
std::ostream& operator<<(std::ostream& out, VcardSortOrder value);
std::ostream& operator<<(std::ostream& out, SetPbFlag value);
std::ostream& operator<<(std::ostream& out, EventId value);
std::ostream& operator<<(std::ostream& out, OperId value);
std::ostream& operator<<(std::ostream& out, ParamsRxFlag value);

Phonebook toPhonebook(std::uint8_t value);
SuppFeature toSuppFeature(std::uint32_t value);
// Only the low 8 bits count.
VcardSelectorBit toVcardSelectorBit(std::uint32_t value);
VcardFormat toVcardFormat(std::uint8_t value);
VcardSelectorOper toVcardSelectorOper(std::uint8_t value);
VcardSearchAttribute toVcardSearchAttribute(std::uint8_t value);
VcardSortOrder toVcardSortOrder(std::uint8_t value);
SetPbFlag toSetPbFlag(std::uint8_t value);
EventId toEventId(std::uint8_t value);
OperId toOperId(std::uint8_t value);
ParamsRxFlag toParamsRxFlag(std::uint8_t value);

// Names of the stack kit's PBAP codes for log lines.
const char* eventToStr(unsigned int event);
const char* operToStr(unsigned int oper);
const char* respCodeToStr(unsigned int code);
const char* discReason(unsigned int reason);

// The 8-byte little-endian property mask (filter or selector).
using PropertyMask = std::array<std::uint8_t, 8>;

// One element per set bit 0 to 63, ascending, through toVcardSelectorBit.
std::vector<VcardSelectorBit> toSelectorBits(const PropertyMask& mask);
// Sets bit n of the mask for each element n; elements of 64 and above have no bit and are skipped.
PropertyMask toPropertyMask(const std::vector<VcardSelectorBit>& bits);
// The repositories and features of a supported-repositories / supported-features mask.
std::vector<Phonebook> toPhonebooks(std::uint8_t mask);
std::vector<SuppFeature> toSuppFeatures(std::uint32_t mask);

}  // namespace pbap
