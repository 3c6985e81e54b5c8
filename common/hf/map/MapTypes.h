// Enumerations of the message interface, their names, conversions from raw numbers and
// the OBEX response code of a failed request.
#pragma once

#include <cstdint>
#include <ostream>

#include "util/Status.h"

namespace map {

// Outcome of an operation, as the stack reports it.
enum class EventId : std::uint8_t {
    // The numbers are written out because the name tables in MapTypes.cpp match by number.
    // Changing one here without the tables gives wrong names in the logs.
    tpConnected = 1,
    tpDisconnected = 2,
    serverTpConnected = 3,
    serverTpDisconnected = 4,
    complete = 5,
    aborted = 6,
    continueOper = 7,
    paramsRx = 8,
    start = 9,
    dataInd = 10,
    dataReq = 11,
    // The jump from 11 to 15 leaves out numbers that eventToStr can name but that have no
    // enumerator.
    msgHandleRX = 15,
    provideMasInst = 16,
    masInstanceInfoRx = 17,
    masInstances = 18,
};

// Operations count up from 0 and are not bits, so they cannot be combined.
enum class OperId : std::uint8_t {
    none = 0,
    connect = 1,
    serverConnect = 2,
    disconnect = 3,
    serverDisconnect = 4,
    pull = 5,
    pullMessage = 6,
    pullFolderListing = 7,
    pullMessageListing = 8,
    setFolder = 9,
    push = 10,
    pushMessage = 11,
    setRegistration = 12,
    sendEvent = 13,
    updateInbox = 14,
    setMessageStatus = 15,
    getMasInstance = 16,
};

// 0 is a real charset, so the value for a bad number sits at the other end of the byte.
enum class CharsetFlags : std::uint8_t { native = 0, utf8 = 1, invalid = 255 };
// first is 0, so a zeroed byte asks for the first fraction; no request at all is 255.
enum class FractionReqFlags : std::uint8_t { first = 0, next = 1, none = 255 };
enum class FractionDeliverFlags : std::uint8_t { more = 0, last = 1, notIssued = 255 };
// backup and dontCreate are separate bits, but toSetFolderFlag accepts one of them at a time.
enum class SetFolderFlag : std::uint8_t { none = 0, backup = 1, dontCreate = 2 };

// Bits of the MAP parameter mask; 4 bytes.
enum class MapParameterFlags : std::uint32_t {
    none = 0,
    subject = 1,
    dateTime = 2,
    senderName = 4,
    senderAddr = 8,
    recipientName = 16,
    recipientAddr = 32,
    type = 64,
    size = 128,
    receptionsStatus = 256,
    text = 512,
    attachSize = 1024,
    priority = 2048,
    read = 4096,
    sent = 8192,
    protect = 16384,
    replayToAddr = 32768,
    // The sixteen bits from subject (1) to replayToAddr (32768) added up.
    mask = 65535,
    // Sets bits above those of mask too, so it cannot be confused with a request for all
    // parameters.
    notIssued = 0xFFFFFFFFu,
};

enum class MapMsgTypeFlags : std::uint8_t {
    none = 0,
    smsGsm = 1,
    smsCdma = 2,
    email = 4,
    mms = 8,
    // All four types: 1 + 2 + 4 + 8. A new type at 16 would need a larger mask, an entry in the
    // name table and a place in toMapMsgTypeFlags.
    mask = 15
};
// none (0) and notIssued (255) are distinct values. toMapReadStatusFlags keeps both and turns
// unknown numbers into none.
enum class MapReadStatusFlags : std::uint8_t { none = 0, unread = 1, read = 2, mask = 3, notIssued = 255 };
enum class MapPriorityFlags : std::uint8_t { none = 0, high = 1, nonHigh = 2, mask = 3, notIssued = 255 };
enum class MapTransparentFlags : std::uint8_t { off = 0, on = 1, notIssued = 255 };
enum class MapRetryFlags : std::uint8_t { off = 0, on = 1, notIssued = 255 };
// A zeroed byte means read here, so invalid has to be given explicitly.
enum class SetMsgStatusFlags : std::uint8_t { read = 0, deleted = 1, invalid = 255 };

// OBEX response codes.
enum class MapResponseCode : std::uint8_t {
    continueCode = 16,
    statusSuccess = 32,
    badRequest = 64,
    unauthorized = 65,
    forbidden = 67,
    notFound = 68,
    notAcceptable = 70,
    preconditionFailed = 76,
    notImplemented = 81,
    serviceUnavailable = 83,
    // Chosen by statusToRespCode for status 4. In the log tables it stands for a lost transport
    // connection.
    linkDisconnect = 128,
    // Result of toMapResponseCode for an unknown number; it has no name and prints as "unknown".
    invalid = 255,
};

// The overload is chosen by enum type, so a raw number has to be converted first. A value without
// a table entry gives the fallback text "unknown".
const char* toString(EventId value);
const char* toString(OperId value);
const char* toString(CharsetFlags value);
const char* toString(FractionReqFlags value);
const char* toString(FractionDeliverFlags value);
const char* toString(SetFolderFlag value);
const char* toString(MapParameterFlags value);
const char* toString(MapMsgTypeFlags value);
const char* toString(MapReadStatusFlags value);
const char* toString(MapPriorityFlags value);
const char* toString(MapTransparentFlags value);
const char* toString(MapRetryFlags value);
const char* toString(SetMsgStatusFlags value);
const char* toString(MapResponseCode value);

// Scoped enums do not convert to numbers by themselves, so streaming one needs its own operator.
std::ostream& operator<<(std::ostream& out, EventId value);
std::ostream& operator<<(std::ostream& out, OperId value);
std::ostream& operator<<(std::ostream& out, CharsetFlags value);
std::ostream& operator<<(std::ostream& out, FractionReqFlags value);
std::ostream& operator<<(std::ostream& out, FractionDeliverFlags value);
std::ostream& operator<<(std::ostream& out, SetFolderFlag value);
std::ostream& operator<<(std::ostream& out, MapParameterFlags value);
std::ostream& operator<<(std::ostream& out, MapMsgTypeFlags value);
std::ostream& operator<<(std::ostream& out, MapReadStatusFlags value);
std::ostream& operator<<(std::ostream& out, MapPriorityFlags value);
std::ostream& operator<<(std::ostream& out, MapTransparentFlags value);
std::ostream& operator<<(std::ostream& out, MapRetryFlags value);
std::ostream& operator<<(std::ostream& out, SetMsgStatusFlags value);
std::ostream& operator<<(std::ostream& out, MapResponseCode value);

// These conversions accept any number and return one of the declared enumerators. The caller sees
// a bad input only through the fallback value, which for some types, such as SetFolderFlag, is
// also a valid one.
CharsetFlags toCharsetFlags(std::uint8_t value);
FractionReqFlags toFractionReqFlags(std::uint8_t value);
FractionDeliverFlags toFractionDeliverFlags(std::uint8_t value);
SetFolderFlag toSetFolderFlag(std::uint8_t value);
// Converts one flag or one of the two all-ones values. A combined mask such as 3 (subject and
// dateTime) becomes none, so callers have to go through it bit by bit.
MapParameterFlags toMapParemeterFlags(std::uint32_t value);
MapMsgTypeFlags toMapMsgTypeFlags(std::uint8_t value);
MapReadStatusFlags toMapReadStatusFlags(std::uint8_t value);
MapPriorityFlags toMapPriorityFlags(std::uint8_t value);
MapTransparentFlags toMapTransparentFlags(std::uint8_t value);
MapRetryFlags toMapRetryFlags(std::uint8_t value);
SetMsgStatusFlags toSetMsgStatusFlags(std::uint8_t value);
MapResponseCode toMapResponseCode(std::uint8_t value);

// The OBEX response code with which a request that the source failed is aborted.
MapResponseCode statusToRespCode(util::Status status);

// Names of the stack kit's MAP codes for log lines.
const char* eventToStr(unsigned int event);
// Operations from 0 to 16 have a text; larger numbers give "UNKNOWN".
const char* operToStr(unsigned int oper);
const char* respCodeToStr(unsigned int code);
// Expects a disconnect reason, not a response code: the two number ranges overlap with different
// meanings.
const char* discReason(unsigned int reason);

}  // namespace map
