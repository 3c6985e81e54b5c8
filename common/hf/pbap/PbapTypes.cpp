/*
 * Converts phonebook protocol numbers to enum values, names them for logs and translates bit masks
 * to and from lists. The single-value conversions check a number against the known ones and return
 * a fallback for the rest. The mask functions build on them: they go through a mask bit by bit and
 * pass each bit on, by position for vCard properties and by value for repositories and features.
 * Log texts for raw codes come from separate tables. Nothing is kept between calls.
 */
#include "hf/pbap/PbapTypes.h"

#include "hf/NameTable.h"

namespace pbap {
namespace {

// Each repository is one bit, so a byte can name several of them; toPhonebooks splits such a byte.
const names::Entry kPhonebooks[] = {{1, "local"}, {2, "sim"}, {4, "spd"}, {8, "fav"}};
const names::Entry kFeatures[] = {{1, "download"},
                                  {2, "browsing"},
                                  {4, "databaseId"},
                                  {8, "versionCounter"},
                                  {16, "vcardSelector"},
                                  {32, "enhancedMissedCalls"},
                                  {64, "callerId"},
                                  {128, "btUid"},
                                  {256, "contactReferencing"},
                                  {512, "defaultImageFormat"}};
// The numbers are bit positions, not bit values: "tel" is 7 and stands for 128 in a mask.
// Positions 32 to 38 have no name, which is why toVcardSelectorBit treats 39 separately.
const names::Entry kSelectorBits[] = {
    {0, "ver"},       {1, "fName"},   {2, "name"},   {3, "photo"},  {4, "birthday"},   {5, "address"},
    {6, "delivery"},  {7, "tel"},     {8, "email"},  {9, "mailer"}, {10, "timeZone"},  {11, "geoPos"},
    {12, "title"},    {13, "role"},   {14, "logo"},  {15, "agent"}, {16, "org"},       {17, "note"},
    {18, "rev"},      {19, "sound"},  {20, "url"},   {21, "uid"},   {22, "key"},       {23, "nick"},
    {24, "cat"},      {25, "prodid"}, {26, "cinfo"}, {27, "sstr"},  {28, "timrstamp"}, {29, "shortcut"},
    {30, "callerId"}, {31, "btId"},   {39, "prop"}};
const names::Entry kFormats[] = {{0, "f21"}, {1, "f30"}};
const names::Entry kSelectorOpers[] = {{0, "sOr"}, {1, "sAnd"}};
const names::Entry kSearchAttributes[] = {{0, "name"}, {1, "number"}};
const names::Entry kSortOrders[] = {{0, "indexed"}, {1, "alpha"}, {2, "phonetical"}};
const names::Entry kSetPbFlags[] = {{0, "none"}, {1, "backup"}, {2, "dontCreate"}};
// 7 to 11 have no entry here, though kKitEvents names them.
const names::Entry kEventIds[] = {{1, "tpConnected"},  {2, "tpDisconnected"}, {3, "complete"}, {4, "aborted"},
                                  {5, "continueOper"}, {6, "paramsRx"},       {12, "dataInd"}};
// Operations are single bits, so 3 is not one of them. 65535 lies outside the byte that toOperId
// takes.
const names::Entry kOperIds[] = {
    {0, "none"},           {1, "connect"},           {2, "disconnect"},      {4, "setPhonebook"}, {8, "pull"},
    {16, "pullPhonebook"}, {32, "pullVcardListing"}, {64, "pullVcardEntry"}, {65535, "invalid"}};
const names::Entry kParamsRxFlags[] = {{1, "missedCalls"},
                                       {2, "phonebookSize"},
                                       {4, "dbIdentifier"},
                                       {8, "primaryCounter"},
                                       {16, "secondaryCounter"}};

// 14 has no entry, so eventToStr(14) gives "UNKNOWN".
const names::Entry kKitEvents[] = {{1, "TP_CONNECTED"},
                                   {2, "TP_DISCONNECTED"},
                                   {3, "COMPLETE"},
                                   {4, "ABORTED"},
                                   {5, "CONTINUE"},
                                   {6, "PARAMS_RX"},
                                   {7, "PBAP_EVENT_PRECOMPLETE"},
                                   {8, "PBAP_EVENT_START"},
                                   {9, "PBAP_EVENT_PROVIDE_PARAMS"},
                                   {10, "PBAP_EVENT_OBJECT_LENGTH_REQ"},
                                   {11, "PBAP_EVENT_DATA_REQ"},
                                   {12, "DATA_IND"},
                                   {13, "AUTH_RESULT"},
                                   {15, "PBAP_EVENT_SDP_INFO"}};
const names::Entry kKitOpers[] = {
    {0, "NONE"}, {1, "CONNECT"},         {2, "DISCONNECT"},          {4, "SET_PHONEBOOK"},
    {8, "PULL"}, {16, "PULL_PHONEBOOK"}, {32, "PULL_VCARD_LISTING"}, {64, "PULL_VCARD_ENTRY"}};
const names::Entry kRespCodes[] = {
    {64, "Bad Request"},      {65, "Unauthorized Operation"}, {67, "Operation Forbidden"},
    {68, "Object Not Found"}, {70, "Not Acceptable"},         {76, "Precondition Failed"},
    {81, "Not Implemented"},  {83, "Service Unavailable"},    {128, "Transport Link Disconnected"}};
// 83 and 128 have the same texts as in kRespCodes, so these two response codes can be looked up
// here as well. Others cannot: 67 means something else in each table.
const names::Entry kDiscReasons[] = {{0, "Unknown"},
                                     {1, "User Request"},
                                     {2, "Request Timed Out"},
                                     {3, "ACL Disconnected"},
                                     {4, "QOS Violation"},
                                     {5, "Security Block"},
                                     {66, "PSM Unsupported"},
                                     {67, "Remote Security Block"},
                                     {68, "No Resources"},
                                     {83, "Service Unavailable"},
                                     {128, "Transport Link Disconnected"},
                                     {129, "Config Unaccepted Params"},
                                     {130, "Config Rejected"},
                                     {131, "Config Option"},
                                     {132, "Max Retrans"},
                                     {133, "Protocol Error"},
                                     {254, "No Service Found"},
                                     {255, "Discovery Failed"}};

}  // namespace

TARN_NAMED_ENUM(Phonebook, kPhonebooks, "unknown")
TARN_NAMED_ENUM(SuppFeature, kFeatures, "unknown")
TARN_NAMED_ENUM(VcardSelectorBit, kSelectorBits, "unknown")
TARN_NAMED_ENUM(VcardFormat, kFormats, "unknown")
TARN_NAMED_ENUM(VcardSelectorOper, kSelectorOpers, "unknown")
TARN_NAMED_ENUM(VcardSearchAttribute, kSearchAttributes, "unknown")
TARN_NAMED_ENUM(VcardSortOrder, kSortOrders, "unknown")
TARN_NAMED_ENUM(SetPbFlag, kSetPbFlags, "unknown")
TARN_NAMED_ENUM(EventId, kEventIds, "unknown")
TARN_NAMED_ENUM(OperId, kOperIds, "unknown")
TARN_NAMED_ENUM(ParamsRxFlag, kParamsRxFlags, "unknown")

Phonebook toPhonebook(std::uint8_t value) {
    // 0 is no repository but marks "nothing found", which toPhonebooks tests for.
    return names::accept(value, {1, 2, 4, 8}, static_cast<Phonebook>(0));
}

SuppFeature toSuppFeature(std::uint32_t value) {
    // As with toPhonebook, 0 marks an unknown feature, and a sum of features counts as unknown
    // too.
    return names::accept(value, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, static_cast<SuppFeature>(0));
}

VcardSelectorBit toVcardSelectorBit(std::uint32_t value) {
    // The low byte alone counts, so 0x107 is read as 7 (tel).
    std::uint8_t low = static_cast<std::uint8_t>(value & 0xff);
    // Accepts the positions 0 to 31 and 39. A position such as 35 becomes invalid.
    return low <= 31 || low == 39 ? static_cast<VcardSelectorBit>(low) : VcardSelectorBit::invalid;
}

VcardFormat toVcardFormat(std::uint8_t value) {
    // An unknown format becomes invalid and not f21, so the caller can tell it from a real 0.
    return names::accept(value, {0, 1}, VcardFormat::invalid);
}

VcardSelectorOper toVcardSelectorOper(std::uint8_t value) {
    return names::accept(value, {0, 1}, VcardSelectorOper::invalid);
}

VcardSearchAttribute toVcardSearchAttribute(std::uint8_t value) {
    return names::accept(value, {0, 1, 2}, VcardSearchAttribute::invalid);
}

VcardSortOrder toVcardSortOrder(std::uint8_t value) {
    return names::accept(value, {0, 1, 2}, VcardSortOrder::invalid);
}

SetPbFlag toSetPbFlag(std::uint8_t value) {
    // An unknown number cannot be told from an explicit 0 here, as both give none.
    return names::accept(value, {0, 1, 2}, SetPbFlag::none);
}

EventId toEventId(std::uint8_t value) {
    // Fewer events are accepted than eventToStr can name: 13 has a log text but becomes none.
    return names::accept(value, {1, 2, 3, 4, 5, 6, 12, 255}, EventId::none);
}

OperId toOperId(std::uint8_t value) {
    // Unknown numbers, including sums such as 3, become none and not OperId::invalid.
    return names::accept(value, {0, 1, 2, 4, 8, 16, 32, 64}, OperId::none);
}

ParamsRxFlag toParamsRxFlag(std::uint8_t value) {
    // Converts a single flag. 0 is the result for anything else and has no name in kParamsRxFlags.
    return names::accept(value, {1, 2, 4, 8, 16}, static_cast<ParamsRxFlag>(0));
}

const char* eventToStr(unsigned int event) {
    return names::find(kKitEvents, event, "UNKNOWN");
}

const char* operToStr(unsigned int oper) {
    return names::find(kKitOpers, oper, "UNKNOWN");
}

const char* respCodeToStr(unsigned int code) {
    return names::find(kRespCodes, code, "Other");
}

const char* discReason(unsigned int reason) {
    return names::find(kDiscReasons, reason, "Other");
}

std::vector<VcardSelectorBit> toSelectorBits(const PropertyMask& mask) {
    std::vector<VcardSelectorBit> bits;
    for (unsigned n = 0; n < 64; ++n) {
        // Byte n / 8 holds bit n, counted from the lowest: position 39 is the top bit (0x80) of
        // byte 4.
        if ((mask[n / 8] >> (n % 8)) & 1u) {
            // Positions without a property are not skipped but added as invalid, so a mask with
            // bits 33 and 34 set gives two such elements.
            bits.push_back(toVcardSelectorBit(n));
        }
    }
    return bits;
}

PropertyMask toPropertyMask(const std::vector<VcardSelectorBit>& bits) {
    // The braces set all bytes to 0; the loop below relies on that, as it can add bits but not
    // clear them.
    PropertyMask mask{};
    for (VcardSelectorBit bit : bits) {
        auto n = static_cast<unsigned>(bit);
        // Keeps the byte index at 7 or below; values from 64 up are left out without an error.
        if (n < 64) {
            // tel (7) sets 0x80 in byte 0 and email (8) sets 0x01 in byte 1. A repeated bit
            // changes nothing, because it is joined with or.
            mask[n / 8] = static_cast<std::uint8_t>(mask[n / 8] | (1u << (n % 8)));
        }
    }
    return mask;
}

// Bits without a repository or feature are left out.
std::vector<Phonebook> toPhonebooks(std::uint8_t mask) {
    std::vector<Phonebook> books;
    for (unsigned n = 0; n < 8; ++n) {
        // Passes the value of the bit, not its position. An unset bit gives 0, which toPhonebook
        // does not accept. For mask 0x15 the bits 1, 4 and 16 arrive: the first two give local and
        // spd, and 16 is dropped.
        Phonebook book = toPhonebook(static_cast<std::uint8_t>(mask & (1u << n)));
        if (static_cast<unsigned>(book) != 0) {
            books.push_back(book);
        }
    }
    return books;
}

std::vector<SuppFeature> toSuppFeatures(std::uint32_t mask) {
    std::vector<SuppFeature> features;
    for (unsigned n = 0; n < 32; ++n) {
        // 1u has to be unsigned, as n goes up to 31. Mask 0x411 gives download (1) and
        // vcardSelector (16), while 1024 is no known feature and is dropped. The list comes out in
        // rising bit order.
        SuppFeature feature = toSuppFeature(mask & (1u << n));
        if (static_cast<unsigned>(feature) != 0) {
            features.push_back(feature);
        }
    }
    return features;
}

}  // namespace pbap
