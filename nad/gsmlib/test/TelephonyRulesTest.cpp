// Rules of the call, network, packet-data and error-report modules, apart from I/O.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_ceer.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/gsmlib/platform/gsm_log.h"

namespace {

// Feeds fixed text and numbers to the library's rule functions and compares what they return or
// write, with no module or port involved. Parsers get whole answer lines, broken ones among them;
// a signal value passes through conversion, choice of technology and bars in turn. The
// error-report test also swaps a global: it puts its own log in place of the library's and
// collects the lines through a hook.
TEST(EmergencyTest, TableMapsDialledTextToNumberSent) {
    // A prefix *31# or #31# is dropped and the rest has to match as a whole: #31#999 becomes 999,
    // which is sent as 112, while 1121 is not taken for 112. nullptr stands for no emergency
    // number.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"112", "112"},    {"*31#112", "112"}, {"#31#112", "112"}, {"911", "911"},    {"000", "000"},
        {"110", "110"},    {"118", "118"},     {"119", "119"},     {"999", "112"},    {"#31#999", "112"},
        {"111", "000"},    {"#31#111", "000"}, {"*31#111", "000"}, {"1121", nullptr}, {"*31#", nullptr},
        {"0123", nullptr}, {"", nullptr},
    };
    for (const auto& [dialled, sent] : cases) {
        const char* got = gsm_EmergencyNumber(dialled.c_str());
        if (sent == nullptr) {
            EXPECT_EQ(got, nullptr) << dialled;
        } else {
            ASSERT_NE(got, nullptr) << dialled;
            EXPECT_STREQ(got, sent) << dialled;
        }
    }
}

// The second argument of gsm_DialAllowed is 1 for an emergency number. Ordinary numbers need
// SIM_READY; emergency numbers also pass with the SIM missing or waiting for a code, but not while
// a PIN or PUK is being verified.
TEST(EmergencyTest, SimStatesAllowEmergencyOrAnyNumber) {
    struct Case {
        int sim;
        int emergency;
        int ordinary;
    };
    const Case cases[] = {
        {SIM_UNKNOWN, 0, 0}, {SIM_MISSING, 1, 0},    {SIM_CME770, 1, 0},    {SIM_CME772, 1, 0},
        {SIM_PIN_REQ, 1, 0}, {SIM_PIN_VERIFY, 0, 0}, {SIM_PUK_REQ, 1, 0},   {SIM_PUK_VERIFY, 0, 0},
        {SIM_CME262, 0, 0},  {SIM_WRONG_PIN, 1, 0},  {SIM_WRONG_PUK, 1, 0}, {SIM_READY, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gsm_DialAllowed(c.sim, 1), c.emergency) << c.sim;
        EXPECT_EQ(gsm_DialAllowed(c.sim, 0), c.ordinary) << c.sim;
    }
}

// The tail starts at the first p, or at a P if there is no p. A P in front of a p stays in the
// number as C: 12P34p5 is split into 12C34 and p5.
TEST(DialStringTest, PauseStartsTheDtmfTail) {
    const std::vector<std::vector<std::string>> cases = {
        {"0123p45p6", "0123", "p45p6"},
        {"0123P45", "0123", "P45"},
        {"12P34p5", "12C34", "p5"},
        {"+4930123", "+4930123", ""},
    };
    for (const auto& c : cases) {
        char number[64];
        char tail[49];
        std::snprintf(number, sizeof(number), "%s", c[0].c_str());
        gsm_SplitDialString(number, tail, sizeof(tail));
        EXPECT_EQ(std::string(number), c[1]) << c[0];
        EXPECT_EQ(std::string(tail), c[2]) << c[0];
    }
}

TEST(CallListTest, ClccLinesWithIndexOutsideTheTableAreIgnored) {
    gsm_call_t call;
    int index = 0;
    // The fields are index, direction, state, mode, multiparty, number and number type; state 4 is
    // an incoming call and type 145 an international number. The return value tells whether the
    // line was taken.
    ASSERT_EQ(gsm_ParseClccLine("+CLCC: 2,1,4,0,0,\"+491701234567\",145\r\n", &call, &index), 1);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(call.direction, 1);
    EXPECT_EQ(call.state, CALL_INCOMING);
    EXPECT_EQ(call.type, 145);
    EXPECT_STREQ(call.number, "+491701234567");
    ASSERT_EQ(gsm_ParseClccLine("+CLCC: 1,0,2,0,0,\"\",129\r\n", &call, &index), 1);
    EXPECT_STREQ(call.number, "");
    EXPECT_EQ(gsm_ParseClccLine("+CLCC: 8,0,0,0,0,\"1\",129\r\n", &call, &index), 0);
    EXPECT_EQ(gsm_ParseClccLine("+CLCC: 0,0,0,0,0,\"1\",129\r\n", &call, &index), 0);
    EXPECT_EQ(gsm_ParseClccLine("+CLCC: 1,0,0,0\r\n", &call, &index), 0);
}

// Stores the calls from entry 1 on, since the table is indexed by the call numbers of +CLCC, which
// start at 1. Entries without a call are marked CALL_FREE, so the rule does not take them for
// calls.
gsm_calllist_t listOf(const std::vector<std::pair<int, int>>& stateAndMpty) {
    gsm_calllist_t list;
    std::memset(&list, 0, sizeof(list));
    for (auto& e : list.entries) {
        e.state = CALL_FREE;
    }
    int i = 1;
    for (const auto& [state, mpty] : stateAndMpty) {
        list.entries[i].state = state;
        list.entries[i].multiparty = mpty;
        ++i;
    }
    list.count = static_cast<int>(stateAndMpty.size());
    return list;
}

// A flag is kept if another flagged call has the same state. One flagged active and one flagged
// held call have no partner in their state, so both lose it.
TEST(CallListTest, MultipartyFlagNeedsAnotherConferenceCallOfTheSameState) {
    struct Case {
        std::vector<std::pair<int, int>> in;
        std::vector<int> mpty;
    };
    const Case cases[] = {
        {{{CALL_ACTIVE, 1}}, {0}},
        {{{CALL_ACTIVE, 1}, {CALL_ACTIVE, 1}}, {1, 1}},
        {{{CALL_ACTIVE, 1}, {CALL_ACTIVE, 1}, {CALL_HELD, 0}}, {1, 1, 0}},
        {{{CALL_HELD, 1}, {CALL_HELD, 1}, {CALL_ACTIVE, 0}}, {1, 1, 0}},
        {{{CALL_ACTIVE, 1}, {CALL_HELD, 1}}, {0, 0}},
        {{{CALL_ACTIVE, 1}, {CALL_WAITING, 0}}, {0, 0}},
    };
    for (const auto& c : cases) {
        gsm_calllist_t list = listOf(c.in);
        gsm_ApplyMultipartyRule(&list);
        for (std::size_t i = 0; i < c.mpty.size(); ++i) {
            EXPECT_EQ(list.entries[i + 1].multiparty, c.mpty[i])
                << "case with " << c.in.size() << " calls, call " << i + 1;
        }
    }
}

TEST(UssdTest, TextsAreDecodedFromUcs2AndLatin9) {
    // The number at the end of the line chooses the decoding: 15 is read as ISO-8859-15, 72 as
    // UCS2 in hexadecimal. The result is UTF-8, so 00E4 becomes the bytes C3 A4.
    gsm_ussd_t ussd;
    ASSERT_EQ(gsm_DecodeUssd("+CUSD: 0,\"Guthaben 5 EUR\",15\r\n", &ussd), 1);
    EXPECT_EQ(ussd.status, 0);
    EXPECT_STREQ(ussd.text, "Guthaben 5 EUR");
    ASSERT_EQ(gsm_DecodeUssd("+CUSD: 2,\"\xA4 12\",15\r\n", &ussd), 1);
    EXPECT_STREQ(ussd.text, "\xE2\x82\xAC 12");  // ISO-8859-15 0xA4 is the euro sign
    ASSERT_EQ(gsm_DecodeUssd("+CUSD: 1,\"004800E4006C006C006F\",72\r\n", &ussd), 1);
    EXPECT_EQ(ussd.status, 1);
    EXPECT_STREQ(ussd.text, "H\xC3\xA4llo");
    // Without the closing quote the text is not complete and nothing is decoded. A carriage return
    // inside a closed text is dropped and the parts around it are joined.
    EXPECT_EQ(gsm_DecodeUssd("+CUSD: 0,\"first line\r\n", &ussd), 0);
    EXPECT_EQ(gsm_DecodeUssd("+CUSD: 0,\"first line\rsecond\",15\r\n", &ussd), 1);
    EXPECT_STREQ(ussd.text, "first linesecond");
}

TEST(SignalTest, CesqValuesToDbmToBars) {
    struct Case {
        // The six values of +CESQ in their order: rxlev, ber, rscp, ecno, rsrq, rsrp; 99 or 255
        // marks an unknown one.
        std::array<int, 6> raw;
        int cls;
        int rssi;
        int bars;
    };
    // 2G and 3G add the raw level to a base: 33 gives -111 + 33 = -78 in 2G and -121 + 33 = -88 in
    // 3G. The 4G level does not follow rsrp alone: from 50 to 97 it rises by 40, not 47.
    const Case cases[] = {
        {{0, 0, 255, 255, 255, 255}, GSM_SIG_2G, -111, 1}, {{63, 0, 255, 255, 255, 255}, GSM_SIG_2G, -48, 5},
        {{33, 0, 255, 255, 255, 255}, GSM_SIG_2G, -78, 4}, {{34, 0, 255, 255, 255, 255}, GSM_SIG_2G, -77, 5},
        {{99, 99, 33, 30, 255, 255}, GSM_SIG_3G, -88, 3},  {{99, 99, 0, 0, 255, 255}, GSM_SIG_3G, -121, 0},
        {{99, 99, 96, 49, 255, 255}, GSM_SIG_3G, -25, 5},  {{99, 99, 255, 255, 20, 50}, GSM_SIG_4G, -81, 5},
        {{99, 99, 255, 255, 34, 97}, GSM_SIG_4G, -41, 5},  {{99, 99, 255, 255, 0, 0}, GSM_SIG_4G, -122, 0},
        {{99, 99, 255, 255, 21, 44}, GSM_SIG_4G, -88, 4},  {{99, 99, 255, 255, 255, 255}, 0, 99, -1},
    };
    for (const auto& c : cases) {
        int raw[6] = {c.raw[0], c.raw[1], c.raw[2], c.raw[3], c.raw[4], c.raw[5]};
        gsm_cesq_t v = gsm_CesqToDbm(raw);
        int rssi = 0;
        EXPECT_EQ(gsm_CesqChoose(&v, &rssi), c.cls) << c.raw[0] << "," << c.raw[2] << "," << c.raw[5];
        EXPECT_EQ(rssi, c.rssi) << c.raw[0] << "," << c.raw[2] << "," << c.raw[5];
        EXPECT_EQ(gsm_RssiBarsForClass(c.cls, rssi), c.bars) << rssi;
    }
}

TEST(SignalTest, BarBoundariesPerClass) {
    struct Case {
        int cls;
        int rssi;
        int bars;
    };
    // The steps differ per class: -87 is 3 bars in 2G but 4 in 3G. An unknown level (99) or class
    // gives -1, to be told apart from 0 bars.
    const Case cases[] = {
        {GSM_SIG_2G, -112, 0}, {GSM_SIG_2G, -103, 1}, {GSM_SIG_2G, -102, 2}, {GSM_SIG_2G, -96, 2},
        {GSM_SIG_2G, -95, 3},  {GSM_SIG_2G, -87, 3},  {GSM_SIG_2G, -78, 4},  {GSM_SIG_2G, -77, 5},
        {GSM_SIG_3G, -105, 1}, {GSM_SIG_3G, -104, 2}, {GSM_SIG_3G, -98, 2},  {GSM_SIG_3G, -97, 3},
        {GSM_SIG_3G, -88, 3},  {GSM_SIG_3G, -87, 4},  {GSM_SIG_3G, -77, 5},  {GSM_SIG_4G, -116, 0},
        {GSM_SIG_4G, -115, 1}, {GSM_SIG_4G, -111, 1}, {GSM_SIG_4G, -110, 2}, {GSM_SIG_4G, -105, 3},
        {GSM_SIG_4G, -96, 3},  {GSM_SIG_4G, -95, 4},  {GSM_SIG_4G, -88, 4},  {GSM_SIG_4G, -86, 5},
        {GSM_SIG_4G, 99, -1},  {7, -80, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gsm_RssiBarsForClass(c.cls, c.rssi), c.bars) << c.cls << " " << c.rssi;
    }
    const int csq[][2] = {{0, 0},  {3, 0},  {4, 1},  {8, 1},  {9, 2},  {14, 2}, {15, 3},
                          {20, 3}, {21, 4}, {26, 4}, {27, 5}, {31, 5}, {99, 5}};
    for (const auto& c : csq) {
        EXPECT_EQ(gsm_Rssi2Signal(c[0]), c[1]) << c[0];
    }
}

// On a channel switched to UCS2 the search answer carries the names as hexadecimal UTF-16.
TEST(OperatorTest, NetworkSearchNamesInUcs2AreTurnedIntoText) {
    gsm_netlist_t list;
    std::memset(&list, 0, sizeof(list));
    // Four hexadecimal digits make one character, so 0054 is T. ABC consists of hexadecimal digits
    // too, but three make no whole character, so it stays plain text.
    const char* line =
        "+COPS: (2,\"00540065006C0065006B006F006D002E00640065\",\"005400440047\",\"26201\",7),"
        "(1,\"0056006F006400610066006F006E0065002E00640065\",\"0056006F006400610066006F006E0065\",\"26202\","
        "2),"
        "(3,\"ABC\",\"ABC\",\"26203\",2),,(0-4),(0-2)\r\n";
    ASSERT_EQ(gsm_ParseNetworkList(line, &list), 3);
    EXPECT_STREQ(list.entries[0].name, "Telekom.de");
    EXPECT_STREQ(list.entries[1].name, "Vodafone.de");
    EXPECT_STREQ(list.entries[2].name, "ABC");
}

TEST(OperatorTest, NetworkSearchAnswerIsDecoded) {
    gsm_netlist_t list;
    std::memset(&list, 0, sizeof(list));
    // Five networks, of which four are kept: the second 26201 is a duplicate. The groups after the
    // empty field are no networks.
    const char* line =
        "+COPS: (2,\"Telekom.de\",\"TDG\",\"26201\",7),(1,\"Vodafone.de\",\"Vodafone\",\"26202\",2),"
        "(3,\"o2 - de\",\"o2 - "
        "de\",\"26203\"),(1,\"Old\",\"Old\",\"26002\",0),(1,\"dup\",\"dup\",\"26201\",7),,"
        "(0-4),(0-2)\r\n";
    EXPECT_EQ(gsm_ParseNetworkList(line, &list), 4);
    ASSERT_EQ(list.count, 4);
    EXPECT_EQ(list.entries[0].code, 26201);
    EXPECT_STREQ(list.entries[0].name, "Telekom.de");
    EXPECT_EQ(list.entries[0].status, 2);
    EXPECT_EQ(list.entries[1].code, 26202);
    EXPECT_EQ(list.entries[2].code, 26203);
    EXPECT_STREQ(list.entries[2].name, "o2 - de");
    EXPECT_EQ(list.entries[2].status, 3);
    // This name comes from the code 26002, not from the text Old in the answer.
    EXPECT_STREQ(list.entries[3].name, "T-Mobile PL");
    // The access technology travels with each entry; 0 when the group has none.
    EXPECT_EQ(list.entries[0].act, 7);
    EXPECT_EQ(list.entries[1].act, 2);
    EXPECT_EQ(list.entries[2].act, 0);

    std::memset(&list, 0, sizeof(list));
    // Status 4 is out of range, a code of four digits is too short, and a group with an open quote
    // is unfinished: none is added.
    EXPECT_EQ(gsm_ParseNetworkList("+COPS: (4,\"Bad\",\"Bad\",\"26201\",7)\r\n", &list), 0);
    EXPECT_EQ(gsm_ParseNetworkList("+COPS: (1,\"NoCode\",\"x\",\"2620\",7)\r\n", &list), 0);
    EXPECT_EQ(gsm_ParseNetworkList("+COPS: (1,\"Open\r\n", &list), 0);

    std::memset(&list, 0, sizeof(list));
    std::string many = "+COPS: ";
    for (int i = 0; i < 11; ++i) {
        many += "(1,\"N\",\"N\",\"2620" + std::to_string(i % 10) + "\",7),";
    }
    // The loop makes 26200 twice, for i = 0 and i = 10. The last becomes 26210, so the eleven
    // codes differ and the count of 9 shows the list's limit, not dropped duplicates.
    many.replace(many.rfind("26200"), 5, "26210");
    gsm_ParseNetworkList(many.c_str(), &list);
    EXPECT_EQ(list.count, 9);
    EXPECT_EQ(gsm_GetMCC("26201"), 262);
    EXPECT_EQ(gsm_GetMNC("26201"), 1);
    EXPECT_EQ(gsm_GetMNC("310410"), 410);
    EXPECT_EQ(gsm_GetMCC("2620"), 0);
}

std::vector<std::string> g_log;
void logHook(const char* text) {
    g_log.emplace_back(text);
}

TEST(CeerTest, ReportIsDecodedIntoLogLines) {
    struct Case {
        const char* line;
        std::vector<std::string> expected;  // after the first line
    };
    // After the raw line and its numbers come the location's heading and the reason's text, as far
    // as they are known: reason 5 of location 1 has a heading only, location 7 has neither. A line
    // with two numbers is not decoded.
    const Case cases[] = {
        {"+CEER: 8,17,0",
         {"gsm_CEERService locationID:8,reason:17,ssRelease:0 ",
          "gsm_CEERService -> GSM cause for L3 Call Control (GSM 04.08 10.5.4.11 and annex H)",
          "gsm_CEERService -> User busy"}},
        {"+CEER: 1,249,0",
         {"gsm_CEERService locationID:1,reason:249,ssRelease:0 ", "gsm_CEERService -> SIEMENS L2 cause",
          "gsm_CEERService -> L2 Error"}},
        {"+CEER: 1,5,0",
         {"gsm_CEERService locationID:1,reason:5,ssRelease:0 ", "gsm_CEERService -> SIEMENS L2 cause"}},
        {"+CEER: 7,1,0", {"gsm_CEERService locationID:7,reason:1,ssRelease:0 "}},
        {"+CEER: 241,255,0",
         {"gsm_CEERService locationID:241,reason:255,ssRelease:0 ",
          "gsm_CEERService -> SIEMENS cause for GPRS API", "gsm_CEERService -> Undefined"}},
        {"+CEER: 9,300,0",
         {"gsm_CEERService locationID:9,reason:300,ssRelease:0 ",
          "gsm_CEERService -> SIEMENS cause for L3 Call Control",
          "gsm_CEERService -> Called party barred incoming call"}},
        {"+CEER: 8,17", {}},
    };
    gsm_log_t log;
    gsm_extinit_logs(&log, 0, 0xffff, "gsm", "", 0);
    extset_debug_hook(&log, logHook);
    // The decoder logs through this global, which points to the local log while the cases run and
    // then gets its earlier value back.
    gsm_log_t* saved = __aphgsm;
    __aphgsm = &log;
    for (const auto& c : cases) {
        g_log.clear();
        gsm_CeerDecodeLine(c.line);
        ASSERT_EQ(g_log.size(), c.expected.size() + 1) << c.line;
        EXPECT_EQ(g_log[0], std::string("gsm D: gsm_CEERService ") + c.line + " ");
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(g_log[i + 1], "gsm D: " + c.expected[i]) << c.line;
        }
    }
    __aphgsm = saved;
    EXPECT_EQ(gsm_CeerHeading(0), std::string("%s -> No error (default)"));
    EXPECT_EQ(gsm_CeerReason(0, 1), nullptr);
    EXPECT_EQ(gsm_CeerHeading(255), nullptr);
}

TEST(AddressTest, DottedAddressesAndDnsNumbers) {
    char out[80];
    // Two decimal bytes make one group: 32.1 is 20 and 01, so 2001, and 136.68 is 8844. Zero
    // groups are written out. Four numbers are an IPv4 address and return 0.
    ASSERT_EQ(gsm_DottedToIpv6("32.1.72.96.72.96.0.0.0.0.0.0.0.0.136.68", out, sizeof(out)), 1);
    EXPECT_STREQ(out, "2001:4860:4860:0000:0000:0000:0000:8844");
    EXPECT_EQ(gsm_DottedToIpv6("8.8.8.8", out, sizeof(out)), 0);
    // The first number lands in the highest byte. Of an IPv6 address the last 32 bits are kept,
    // here 0000:8844; a host name gives 0.
    EXPECT_EQ(gsm_DnsValue("8.8.4.4"), 0x08080404u);
    EXPECT_EQ(gsm_DnsValue("2001:4860:4860:0000:0000:0000:0000:8844"), 0x00008844u);
    EXPECT_EQ(gsm_DnsValue("dns.example"), 0u);
}

}  // namespace
