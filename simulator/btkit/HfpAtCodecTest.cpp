// The HFP AT text of the stand-in's audio gateway: what a unit's line decodes to, and how the
// results read.
#include <gtest/gtest.h>

#include "simulator/btkit/HfpAtCodec.h"

namespace {

using btkit::hfpat::decodeUnitLine;
using btkit::hfpat::renderResult;
using btkit::hfpat::UnitLine;

// One input line with the kind, event, value and text expected of it; event and value are 0 where
// the line sets neither.
struct Case {
    const char* line;
    UnitLine::Kind kind;
    uint8_t event;
    uint32_t value;
    const char* text;
};

// The accepted rows also pin the tolerances: lower-case "atd" decodes and a trailing "\r" is
// dropped. The value depends on the command: AT+VTS=# gives the character's code, AT+BAC=1,2 gives
// the codec bits 3, and AT+BIEV=2,80 gives the 80. The Raw rows are near misses: a dial string
// without its ";" or without digits, a gain of 16 where 15 still decodes, and a feature number too
// large for the 32-bit value.
TEST(HfpAtCodec, UnitLinesDecodeToKitEvents) {
    const Case cases[] = {
        {"ATD0123456789;", UnitLine::Event, HFG_EVENT_DIAL_NUMBER, 0, "0123456789"},
        {"atd+4930123;\r", UnitLine::Event, HFG_EVENT_DIAL_NUMBER, 0, "+4930123"},
        {"ATD>12;", UnitLine::Event, HFG_EVENT_MEMORY_DIAL, 0, "12"},
        {"ATA", UnitLine::Event, HFG_EVENT_ANSWER_CALL, 0, ""},
        {"AT+CHUP", UnitLine::Event, HFG_EVENT_HANGUP, 0, ""},
        {"AT+BLDN", UnitLine::Event, HFG_EVENT_REDIAL, 0, ""},
        {"AT+CLCC", UnitLine::Event, HFG_EVENT_LIST_CURRENT_CALLS, 0, ""},
        {"AT+CLIP=1", UnitLine::Event, HFG_EVENT_ENABLE_CALLER_ID, 1, ""},
        {"AT+CCWA=0", UnitLine::Event, HFG_EVENT_ENABLE_CALL_WAITING, 0, ""},
        {"AT+VTS=#", UnitLine::Event, HFG_EVENT_GENERATE_DTMF, '#', ""},
        {"AT+VGS=15", UnitLine::Event, HFG_EVENT_REPORT_SPK_VOLUME, 15, ""},
        {"AT+VGM=7", UnitLine::Event, HFG_EVENT_REPORT_MIC_VOLUME, 7, ""},
        {"AT+BTRH=1", UnitLine::Event, HFG_EVENT_RESPONSE_HOLD, 1, ""},
        {"AT+BTRH?", UnitLine::Event, HFG_EVENT_QUERY_RESPONSE_HOLD, 0, ""},
        {"AT+COPS=3,0", UnitLine::Event, HFG_EVENT_SET_NETWORK_OPERATOR_FORMAT, 0, ""},
        {"AT+COPS?", UnitLine::Event, HFG_EVENT_QUERY_NETWORK_OPERATOR, 0, ""},
        {"AT+CNUM", UnitLine::Event, HFG_EVENT_QUERY_SUBSCRIBER_NUMBER, 0, ""},
        {"AT+BINP=1", UnitLine::Event, HFG_EVENT_GET_LAST_VOICE_TAG, 0, ""},
        {"AT+BVRA=1", UnitLine::Event, HFG_EVENT_ENABLE_VOICE_RECOGNITION, 1, ""},
        {"AT+NREC=0", UnitLine::Event, HFG_EVENT_DISABLE_NREC, 0, ""},
        {"AT+CMEE=1", UnitLine::Cmee, HFG_EVENT_ENABLE_EXTENDED_ERRORS, 1, ""},
        {"AT+BAC=1,2", UnitLine::Event, HFG_EVENT_HF_CODECS, 3, ""},
        {"AT+BIEV=2,80", UnitLine::Event, HFG_EVENT_HF_INDICATOR_VALUE, 80, ""},
        {"AT+BIND=?", UnitLine::Event, HFG_EVENT_HF_INDICATORS_TEST, 0, ""},
        {"AT+BIND?", UnitLine::Event, HFG_EVENT_HF_INDICATORS_READ, 0, ""},
        {"AT+BRSF=191", UnitLine::Brsf, 0, 191, ""},
        {"AT+CMER=3,0,0,1", UnitLine::Cmer, 0, 1, ""},
        {"AT+CIND=?", UnitLine::CindTest, 0, 0, ""},
        {"AT+CIND?", UnitLine::CindRead, 0, 0, ""},
        {"AT+CHLD=?", UnitLine::ChldTest, 0, 0, ""},
        {"   \r", UnitLine::Empty, 0, 0, ""},
        // Not decoded: handed on as text.
        {"AT+CSCS=\"UTF-8\"", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "AT+CSCS=\"UTF-8\""},
        {"ATD0123", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "ATD0123"},
        {"ATD;", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "ATD;"},
        {"ATD12a4;", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "ATD12a4;"},
        {"AT+VGS=16", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "AT+VGS=16"},
        {"AT+CLIP=", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "AT+CLIP="},
        {"AT+CHLD=5", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "AT+CHLD=5"},
        {"AT+CMER=3,0,0,2", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "AT+CMER=3,0,0,2"},
        {"AT+BRSF=99999999999", UnitLine::Raw, HFG_EVENT_AT_COMMAND_DATA, 0, "AT+BRSF=99999999999"},
    };
    for (const auto& c : cases) {
        // The expectations below do not stop the loop, so the trace is what tells which line
        // failed.
        SCOPED_TRACE(c.line);
        const UnitLine line = decodeUnitLine(c.line);
        EXPECT_EQ(line.kind, c.kind);
        EXPECT_EQ(line.event, c.event);
        EXPECT_EQ(line.value, c.value);
        EXPECT_EQ(line.text, c.text);
    }
}

// The first digit is the action and the digits after it are the call index: 215 is action 2 on
// call 15, while a lone 4 is action 4 with index 0. Index 0 therefore means that the line named no
// call.
TEST(HfpAtCodec, CallHoldCarriesActionAndIndex) {
    const struct {
        const char* line;
        uint8_t action;
        uint8_t index;
    } cases[] = {{"AT+CHLD=0", 0, 0},
                 {"AT+CHLD=1", 1, 0},
                 {"AT+CHLD=12", 1, 2},
                 {"AT+CHLD=215", 2, 15},
                 {"AT+CHLD=4", 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const UnitLine line = decodeUnitLine(c.line);
        // This also shows that the line was decoded, because a Raw line carries
        // HFG_EVENT_AT_COMMAND_DATA instead.
        EXPECT_EQ(line.event, HFG_EVENT_CALL_HOLD);
        EXPECT_EQ(line.holdAction, c.action);
        EXPECT_EQ(line.holdIndex, c.index);
    }
    // A written index of 0 is refused, which keeps it distinct from a missing one; 1999 would be
    // action 1 with index 999, more than the uint8_t holdIndex can hold.
    EXPECT_EQ(decodeUnitLine("AT+CHLD=10").kind, UnitLine::Raw);
    EXPECT_EQ(decodeUnitLine("AT+CHLD=1999").kind, UnitLine::Raw);
}

// A list that breaks a limit becomes Raw as a whole instead of being shortened: nine ids are too
// many, and 70000 does not fit the 16-bit ids, which end at 65535.
TEST(HfpAtCodec, HfIndicatorListIsBounded) {
    EXPECT_EQ(decodeUnitLine("AT+BIND=1,2").ids, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(decodeUnitLine("AT+BIND=1,2,3,4,5,6,7,8,9").kind, UnitLine::Raw);
    EXPECT_EQ(decodeUnitLine("AT+BIND=70000").kind, UnitLine::Raw);
}

// The line has 4 + 5000 = 5004 characters. It must still come out as Raw text, cut to exactly
// kMaxLine, rather than be dropped.
TEST(HfpAtCodec, LongLinesAreCut) {
    const UnitLine line = decodeUnitLine("AT+X" + std::string(5000, 'A'));
    EXPECT_EQ(line.kind, UnitLine::Raw);
    EXPECT_EQ(line.text.size(), btkit::hfpat::kMaxLine);
}

// Each row passes its parameter as a plain value or as the address of a record, just as the
// command expects it. AT_ERROR shows the rule for extended errors: code 21 is rendered only with
// the switch on, and code 0 gives a plain ERROR even then.
TEST(HfpAtCodec, ResultsRenderAsTheUnitReadsThem) {
    const char number[] = "0301234";
    // The name begins with the byte 0x11, which must appear unchanged inside the quotes. The
    // escape ends at "T" because that is no hexadecimal digit; a name starting with a to f would
    // be swallowed into it.
    const char oper[] = "\x11Tarnet";
    // These records are passed by address through uintptr_t, so they have to stay alive until the
    // loop below has rendered them.
    HfgCallerIdParms clip{number, 129};
    // The record's order is not the order on the line: the 1 stored before 129 is rendered after
    // it.
    HfgCallWaitParms ccwa{number, 1, 129};
    // The type is rendered in decimal, 0x91 as 145, with an empty field on each side of the number
    // and type pair.
    HfgSubscriberNum cnum{number, 0x91, 4};
    HfgNetworkOperator cops{0, 0, oper};
    HfgCallListParms clcc{1, 0, 0, 0, 0, number, 129};
    // With an empty number the rendered line stops after the fifth value, so the type 128 must not
    // appear either.
    HfgCallListParms clccNoNumber{2, 1, 4, 0, 0, "", 128};
    const struct {
        uint16_t command;
        uintptr_t parms;
        bool cmee;
        std::string text;
    } cases[] = {
        {AT_OK, 0, false, "OK"},
        {AT_ERROR, 21, true, "+CME ERROR: 21"},
        {AT_ERROR, 21, false, "ERROR"},
        {AT_ERROR, 0, true, "ERROR"},
        {AT_RING, 0, false, "RING"},
        {AT_NO_CARRIER, 0, false, "NO CARRIER"},
        {AT_BLACKLISTED, 0, false, "BLACKLISTED"},
        {AT_SPEAKER_GAIN, 9, false, "+VGS: 9"},
        {AT_RESPONSE_AND_HOLD, 1, false, "+BTRH: 1"},
        {AT_CALL_ID, reinterpret_cast<uintptr_t>(&clip), false, "+CLIP: \"0301234\",129"},
        {AT_CALL_WAIT_NOTIFY, reinterpret_cast<uintptr_t>(&ccwa), false, "+CCWA: \"0301234\",129,1"},
        {AT_SUBSCRIBER_NUM, reinterpret_cast<uintptr_t>(&cnum), false, "+CNUM: ,\"0301234\",145,,4"},
        {AT_NETWORK_OPERATOR, reinterpret_cast<uintptr_t>(&cops), false, "+COPS: 0,0,\"\x11Tarnet\""},
        {AT_LIST_CURRENT_CALLS, reinterpret_cast<uintptr_t>(&clcc), false,
         "+CLCC: 1,0,0,0,0,\"0301234\",129"},
        {AT_LIST_CURRENT_CALLS, reinterpret_cast<uintptr_t>(&clccNoNumber), false, "+CLCC: 2,1,4,0,0"},
        {AT_VOICE_TAG, reinterpret_cast<uintptr_t>(number), false, "+BINP: \"0301234\""},
        {AT_RAW, reinterpret_cast<uintptr_t>("+CSCS: (\"UTF-8\")"), false, "+CSCS: (\"UTF-8\")"},
        {AT_RAW, 0, false, ""},
        {999, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Nothing to send is an empty string, both for AT_RAW without a text and for the unknown
        // command 999.
        EXPECT_EQ(renderResult(c.command, c.parms, c.cmee), c.text);
    }
    // renderResult returns the bare text; the line ends around it come from framed alone.
    EXPECT_EQ(btkit::hfpat::framed("OK"), "\r\nOK\r\n");
}

}  // namespace
