/*
 * Turns raw protocol numbers into enum values and numbers of either kind into text. Constant
 * tables pair each number with its name, and the TARN_NAMED_ENUM lines tie an enum to its table
 * and a fallback text. The conversion functions let known numbers through and replace the rest
 * with a fixed enumerator, so callers need no error path. The functions for log lines take plain
 * numbers and use tables of their own, which also name codes that have no enumerator. Nothing here
 * keeps state between calls.
 */
#include "hf/map/MapTypes.h"

#include "hf/NameTable.h"

namespace map {
namespace {

// 12 to 14 are missing because EventId has no such enumerators. kKitEvents does name them, so
// event 12 has a text in eventToStr but not here.
const names::Entry kEventIds[] = {{1, "tpConnected"},
                                  {2, "tpDisconnected"},
                                  {3, "serverTpConnected"},
                                  {4, "serverTpDisconnected"},
                                  {5, "complete"},
                                  {6, "aborted"},
                                  {7, "continueOper"},
                                  {8, "paramsRx"},
                                  {9, "start"},
                                  {10, "dataInd"},
                                  {11, "dataReq"},
                                  {15, "msgHandleRX"},
                                  {16, "provideMasInst"},
                                  {17, "masInstanceInfoRx"},
                                  {18, "masInstances"}};
// The numbers repeat those of OperId by hand. A new enumerator without an entry here is printed as
// "unknown".
const names::Entry kOperIds[] = {{0, "none"},
                                 {1, "connect"},
                                 {2, "serverConnect"},
                                 {3, "disconnect"},
                                 {4, "serverDisconnect"},
                                 {5, "pull"},
                                 {6, "pullMessage"},
                                 {7, "pullFolderListing"},
                                 {8, "pullMessageListing"},
                                 {9, "setFolder"},
                                 {10, "push"},
                                 {11, "pushMessage"},
                                 {12, "setRegistration"},
                                 {13, "sendEvent"},
                                 {14, "updateInbox"},
                                 {15, "setMessageStatus"},
                                 {16, "getMasInstance"}};
// CharsetFlags::invalid (255) has no entry and so gets the fallback text.
const names::Entry kCharsets[] = {{0, "native"}, {1, "utf8"}};
// 255 is called "none" for a request but "notIssued" for a delivery, hence two tables with
// otherwise similar numbers.
const names::Entry kFractionReqs[] = {{0, "first"}, {1, "next"}, {255, "none"}};
const names::Entry kFractionDelivers[] = {{0, "more"}, {1, "last"}, {255, "notIssued"}};
const names::Entry kSetFolderFlags[] = {{0, "none"}, {1, "backup"}, {2, "dontCreate"}};
// The entries are not in numeric order, as 0 and the two all-ones values stand last, so a lookup
// must not rely on sorting. The last number needs all 32 bits of an entry's value.
const names::Entry kParameters[] = {
    {2, "dateTime"},       {4, "senderName"},         {8, "senderAddr"},
    {16, "recipientName"}, {32, "recipientAddr"},     {64, "type"},
    {128, "size"},         {256, "receptionsStatus"}, {512, "text"},
    {1024, "attachSize"},  {2048, "priority"},        {4096, "read"},
    {8192, "sent"},        {16384, "protect"},        {32768, "replayToAddr"},
    {0, "none"},           {65535, "mask"},           {4294967295u, "notIssued"}};
// "mask" is all four types together: 1 + 2 + 4 + 8 = 15. Other sums, such as 3 for both kinds of
// SMS, have no name.
const names::Entry kMsgTypes[] = {{0, "none"},  {1, "smsGsm"}, {2, "smsCdma"},
                                  {4, "email"}, {8, "mms"},    {15, "mask"}};
// 3 is unread and read together (1 + 2), while 255 means that no value was given.
const names::Entry kReadStatuses[] = {
    {0, "none"}, {1, "unread"}, {2, "read"}, {3, "mask"}, {255, "notIssued"}};
const names::Entry kPriorities[] = {
    {0, "none"}, {1, "high"}, {2, "nonHigh"}, {3, "mask"}, {255, "notIssued"}};
// Shared by MapTransparentFlags and MapRetryFlags, which use the same three numbers. If one of
// them gains a value, it needs a table of its own.
const names::Entry kOnOff[] = {{0, "off"}, {1, "on"}, {255, "notIssued"}};
const names::Entry kMsgStatuses[] = {{0, "read"}, {1, "deleted"}};
// OBEX codes without the final bit: success is 32 (0x20) here and 0xA0 with that bit set.
const names::Entry kResponseCodes[] = {
    {16, "continueCode"},   {32, "statusSuccess"},      {64, "badRequest"},     {65, "unauthorized"},
    {67, "forbidden"},      {68, "notFound"},           {70, "notAcceptable"},  {76, "preconditionFailed"},
    {81, "notImplemented"}, {83, "serviceUnavailable"}, {128, "linkDisconnect"}};

// Response code of the statuses 4 to 24.
const std::uint8_t kStatusCodes[] = {128, 64, 83, 70, 68, 64, 64, 64, 64, 76, 64,
                                     64,  81, 64, 64, 64, 64, 64, 64, 64, 70};

// Covers 1 to 18 without a gap, unlike kEventIds.
const names::Entry kKitEvents[] = {{1, "MAP_EVENT_TP_CONNECTED"},
                                   {2, "MAP_EVENT_TP_DISCONNECTED"},
                                   {3, "MAP_EVENT_SERVER_TP_CONNECTED"},
                                   {4, "MAP_EVENT_SERVER_TP_DISCONNECTED"},
                                   {5, "MAP_EVENT_COMPLETE"},
                                   {6, "MAP_EVENT_ABORTED"},
                                   {7, "MAP_EVENT_CONTINUE"},
                                   {8, "MAP_EVENT_PARAMS_RX"},
                                   {9, "MAP_EVENT_START"},
                                   {10, "MAP_EVENT_DATA_IND"},
                                   {11, "MAP_EVENT_DATA_REQ"},
                                   {12, "MAP_EVENT_PRECOMPLETE"},
                                   {13, "MAP_EVENT_PROVIDE_PARAMS"},
                                   {14, "MAP_EVENT_OBJECT_LENGTH_REQ"},
                                   {15, "MAP_EVENT_MSG_HANDLE_RX"},
                                   {16, "MAP_EVENT_PROVIDE_MAS_INST"},
                                   {17, "MAP_EVENT_MAS_INSTANCE_INFO_RX"},
                                   {18, "MAP_EVENT_MAS_INSTANCES"}};
// The prefixes differ between entries, for example "PULL" but "MAPOP_PUSH", which matters when
// searching logs for an operation.
const names::Entry kKitOpers[] = {{0, "NONE"},
                                  {1, "CONNECT"},
                                  {2, "SERVER_CONNECT"},
                                  {3, "DISCONNECT"},
                                  {4, "SERVER_DISCONNECT"},
                                  {5, "PULL"},
                                  {6, "PULL_MESSAGE"},
                                  {7, "PULL_FOLDER_LISTING"},
                                  {8, "PULL_MESSAGE_LISTING"},
                                  {9, "MAPOP_SET_FOLDER"},
                                  {10, "MAPOP_PUSH"},
                                  {11, "PUSH_MESSAGE"},
                                  {12, "SET_REGISTRATION"},
                                  {13, "SEND_EVENT"},
                                  {14, "UPDATE_INBOX"},
                                  {15, "SET_MESSAGE_STATUS"},
                                  {16, "GET_MAS_INSTANCE"}};
// Holds failure codes alone. 16 and 32, the continue and success codes, come out of respCodeToStr
// as "Other".
const names::Entry kRespCodes[] = {{64, "Bad Request"},
                                   {65, "Unauthorized Operation"},
                                   {67, "Operation Forbidden"},
                                   {68, "Object Not Found"},
                                   {70, "Not Acceptable"},
                                   {76, "Precondition Failed"},
                                   {81, "Not Implemented"},
                                   {83, "Service Unavailable"},
                                   {128, "Transport connection has been disconnected"}};
// These numbers have a different meaning from the response codes: 67 is "Remote Security Block"
// here but "Operation Forbidden" in kRespCodes. A number must therefore go to the function that
// fits its origin.
const names::Entry kDiscReasons[] = {{0, "Unknown"},
                                     {1, "User Request"},
                                     {2, "Request Timed Out"},
                                     {3, "ACL Disconnected"},
                                     {4, "QOS Violation"},
                                     {5, "Security Block"},
                                     {66, "PSM Unsupported"},
                                     {67, "Remote Security Block"},
                                     {68, "No Resources"},
                                     {129, "Config Unaccepted Params"},
                                     {130, "Config Rejected"},
                                     {131, "Config Option"},
                                     {132, "Max Retrans"},
                                     {133, "Protocol Error"},
                                     {254, "No Service Found"},
                                     {255, "Discovery Failed"}};

}  // namespace

// The last argument is the text for a value without a table entry, such as the invalid
// enumerators.
TARN_NAMED_ENUM(EventId, kEventIds, "unknown")
TARN_NAMED_ENUM(OperId, kOperIds, "unknown")
TARN_NAMED_ENUM(CharsetFlags, kCharsets, "unknown")
TARN_NAMED_ENUM(FractionReqFlags, kFractionReqs, "unknown")
TARN_NAMED_ENUM(FractionDeliverFlags, kFractionDelivers, "unknown")
TARN_NAMED_ENUM(SetFolderFlag, kSetFolderFlags, "unknown")
TARN_NAMED_ENUM(MapParameterFlags, kParameters, "unknown")
TARN_NAMED_ENUM(MapMsgTypeFlags, kMsgTypes, "unknown")
TARN_NAMED_ENUM(MapReadStatusFlags, kReadStatuses, "unknown")
TARN_NAMED_ENUM(MapPriorityFlags, kPriorities, "unknown")
TARN_NAMED_ENUM(MapTransparentFlags, kOnOff, "unknown")
TARN_NAMED_ENUM(MapRetryFlags, kOnOff, "unknown")
TARN_NAMED_ENUM(SetMsgStatusFlags, kMsgStatuses, "unknown")
TARN_NAMED_ENUM(MapResponseCode, kResponseCodes, "unknown")

CharsetFlags toCharsetFlags(std::uint8_t value) {
    // The braces list the accepted numbers, and the last argument replaces all others. 255 is not
    // listed, but gives the same result, since invalid is itself 255.
    return names::accept(value, {0, 1}, CharsetFlags::invalid);
}

FractionReqFlags toFractionReqFlags(std::uint8_t value) {
    return names::accept(value, {0, 1}, FractionReqFlags::none);
}

FractionDeliverFlags toFractionDeliverFlags(std::uint8_t value) {
    // Anything but 0 and 1 counts as not given, so a received 7 is not mistaken for more or last.
    return names::accept(value, {0, 1}, FractionDeliverFlags::notIssued);
}

SetFolderFlag toSetFolderFlag(std::uint8_t value) {
    // Takes one flag at a time: 3, which is backup and dontCreate together, becomes none and loses
    // both.
    return names::accept(value, {0, 1, 2}, SetFolderFlag::none);
}

MapParameterFlags toMapParemeterFlags(std::uint32_t value) {
    // value & (value - 1) clears the lowest set bit, so the result is 0 for a single bit and for 0
    // itself. 64 passes (64 & 63 = 0), while 6 fails (6 & 5 = 4) and becomes none. The limit of
    // 32768 keeps out higher single bits such as 65536, which have no enumerator. The two all-ones
    // values have many bits set and so need their own comparisons.
    if (value == 0xFFFFFFFFu || value == 65535u || (value <= 32768u && (value & (value - 1)) == 0)) {
        return static_cast<MapParameterFlags>(value);
    }
    return MapParameterFlags::none;
}

MapMsgTypeFlags toMapMsgTypeFlags(std::uint8_t value) {
    // Accepts a single type or the full mask of 15. A partial mix such as 3 becomes none, so it
    // has to be split into bits beforehand.
    return names::accept(value, {0, 1, 2, 4, 8, 15}, MapMsgTypeFlags::none);
}

MapReadStatusFlags toMapReadStatusFlags(std::uint8_t value) {
    // 255 has to be listed because the fallback is none: without it, notIssued would turn into 0.
    return names::accept(value, {0, 1, 2, 3, 255}, MapReadStatusFlags::none);
}

MapPriorityFlags toMapPriorityFlags(std::uint8_t value) {
    // As for the read status, 255 is listed so that notIssued is kept and not replaced by none.
    return names::accept(value, {0, 1, 2, 3, 255}, MapPriorityFlags::none);
}

MapTransparentFlags toMapTransparentFlags(std::uint8_t value) {
    // The fallback is notIssued and not off, so an odd number does not read as an explicit choice.
    return names::accept(value, {0, 1}, MapTransparentFlags::notIssued);
}

MapRetryFlags toMapRetryFlags(std::uint8_t value) {
    return names::accept(value, {0, 1}, MapRetryFlags::notIssued);
}

SetMsgStatusFlags toSetMsgStatusFlags(std::uint8_t value) {
    // 0 is a real status (read), so a bad number has to map to 255.
    return names::accept(value, {0, 1}, SetMsgStatusFlags::invalid);
}

MapResponseCode toMapResponseCode(std::uint8_t value) {
    // Success and continue codes are accepted along with the failures. A code outside the list,
    // such as 66, becomes invalid.
    return names::accept(value, {16, 32, 64, 65, 67, 68, 70, 76, 81, 83, 128, 255}, MapResponseCode::invalid);
}

MapResponseCode statusToRespCode(util::Status status) {
    // As an unsigned number, a negative status would become very large and be caught by the upper
    // limit below.
    auto value = static_cast<std::uint32_t>(status);
    // This check keeps the index below within the 21 table entries. Statuses under 4 give
    // badRequest too, so the result says nothing about whether a request succeeded.
    if (value < 4 || value > 24) {
        return MapResponseCode::badRequest;
    }
    // Status 4 takes entry 0 (128, linkDisconnect), 6 takes entry 2 (83, serviceUnavailable) and
    // 24 takes entry 20 (70, notAcceptable). The cast checks nothing, so each table entry has to
    // be a number of MapResponseCode.
    return static_cast<MapResponseCode>(kStatusCodes[value - 4]);
}

const char* eventToStr(unsigned int event) {
    // Takes a plain number, so codes without an EventId enumerator can be logged without a
    // conversion.
    return names::find(kKitEvents, event, "MAP_EVENT_UNKNOWN");
}

const char* operToStr(unsigned int oper) {
    return names::find(kKitOpers, oper, "UNKNOWN");
}

const char* respCodeToStr(unsigned int code) {
    // "Other" covers success codes as well as unknown ones, so the text alone does not show a
    // failure.
    return names::find(kRespCodes, code, "Other");
}

const char* discReason(unsigned int reason) {
    return names::find(kDiscReasons, reason, "Other");
}

}  // namespace map
