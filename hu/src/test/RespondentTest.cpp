// The texts the RDP and RHP respondents write: golden strings, and each text whole or not at all.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hu/src/RdpRespondent.h"
#include "hu/src/RhpRespondent.h"
#include "hu/src/test/MemoryLink.h"

namespace {

using Texts = std::vector<std::string>;

// The fields are single digits where they can be, so the golden texts show the zero padding:
// 7:05:03 must come out as 070503 or 07:05:03. Only the sign of the offset varies: false is
// expected as "-0130" in the RDP text and true as "+01:30" in the RHP one.
util::DateTime sampleTime(bool positive) {
    util::DateTime dt;
    dt.setYear(2024);
    dt.setMonth(2);
    dt.setDay(9);
    dt.setHour(7);
    dt.setMin(5);
    dt.setSec(3);
    dt.setUtcIsPositive(positive);
    dt.setUtcHourCoeff(1);
    dt.setUtcMinCoeff(30);
    return dt;
}

// One call on a respondent and what it must write. Each entry of texts is one write to the link,
// in order, so a case pins how an answer is split into writes as well as its characters.
struct Golden {
    const char* name;
    std::function<void(RdpRespondent&)> send;
    Texts texts;
};

TEST(RdpRespondentTest, GoldenTexts) {
    // Shared by the cases below, whose lambdas capture it by reference. That holds because the
    // cases also run inside this test body.
    RdpConnStatus conn;
    conn.setBdAddr("00:1A:2B:3C:4D:5E");
    // Quotes and line ends have a meaning in the protocol text, so the name must not carry them
    // through. The expected text has each quote as an apostrophe, and CR and LF as one space each,
    // hence the two spaces before OK.
    conn.setBtName("Anna's \"phone\"\r\nOK");
    conn.connType = RdpParam::phoneOnly;
    RdpAuthData auth;
    // Given in lower case on purpose: the expected text has the address in upper case.
    auth.bdAddr = bt::BtAddress("00:1a:2b:3c:4d:5e");
    auth.autType = 2;
    bt::RemoteDevice phone(bt::BtAddress("00:11:22:33:44:55"), "one", 0);
    // The last number of a device's line follows from these flags: this paired device is expected
    // with 2, the one below that is only in range with 3.
    phone.paired = true;
    bt::RemoteDevice other(bt::BtAddress("00:11:22:33:44:66"), "two", 0);
    other.inRange = true;

    // The data line and its closing OK are one string in these RDP cases, so they must reach the
    // link in a single write. The spacing is pinned too: +CSCS and +RIND have a space after the
    // colon, +RUDL and +RGET have none.
    const Golden cases[] = {
        {"ok", [](RdpRespondent& r) { r.sendInstantRespOk(); }, {"\r\nOK\r\n"}},
        {"error", [](RdpRespondent& r) { r.sendInstantRespError(); }, {"\r\nERROR\r\n"}},
        {"rerr",
         [](RdpRespondent& r) { r.sendInstantRespRerr(RdpRespondent::rerrNotAllowed); },
         {"\r\n+RERR:50\r\n"}},
        {"init",
         [](RdpRespondent& r) {
             r.sendUnsolicitedRespRdpInit({"Unit", "TelSG", "v2.0"});
         },
         {"\r\n+I:\"Unit\",\"TelSG\",\"v2.0\"\r\n\r\nOK\r\n"}},
        {"charsets",
         [](RdpRespondent& r) {
             r.sendInstantRespReportSupportedCharset({RdpCharset("UCS2"), RdpCharset("8859-1")});
         },
         {"\r\n+CSCS: (\"UCS2\",\"8859-1\")\r\n\r\nOK\r\n"}},
        {"no charsets",
         [](RdpRespondent& r) { r.sendInstantRespReportSupportedCharset({}); },
         {"\r\n+CSCS: ()\r\n\r\nOK\r\n"}},
        {"indicators",
         [](RdpRespondent& r) {
             r.sendInstantRespReportIndicators({1, 0, 5}, true);
         },
         {"\r\n+RIND: 1,0,5\r\n\r\nOK\r\n"}},
        {"supported indicators",
         [](RdpRespondent& r) {
             r.sendInstantRespReportSupportedIndicators({{"service", 0, 1}, {"signal", 0, 5}}, true);
         },
         {"\r\n+RIND: (\"service\",(0-1)),(\"signal\",(0-5))\r\n\r\nOK\r\n"}},
        {"indicator update",
         [](RdpRespondent& r) { r.sendUnsolicitedRespIndicatorUpdate(3, 4); },
         {"\r\n+RIEV: 3,4\r\n"}},
        {"user data",
         [](RdpRespondent& r) {
             // Each area gets its own line with its own CR LF on both sides, and one OK ends them
             // all. Unlike the device list further down, all of it is a single write.
             r.sendInstantRespReportUserDataDlStatus(
                 {{RdpParam::calllistsArea, 1}, {RdpParam::messagesArea, 0}}, true);
         },
         {"\r\n+RUDL:\"calllists\",1\r\n\r\n+RUDL:\"messages\",0\r\n\r\nOK\r\n"}},
        {"time with seconds",
         [](RdpRespondent& r) { r.sendInstantRespReportDateTime(sampleTime(false), true); },
         {"\r\n+RTIM:\"20240209070503\",\"-0130\"\r\n\r\nOK\r\n"}},
        {"time without seconds",
         [](RdpRespondent& r) { r.sendInstantRespReportDateTime(sampleTime(true), false); },
         {"\r\n+RTIM:\"202402090705\"\r\n\r\nOK\r\n"}},
        {"setting with address",
         [](RdpRespondent& r) { r.sendInstantRespReportSetting(3, 10, "00:1A:2B:3C:4D:5E"); },
         {"\r\n+RGET:3,10,\"00:1A:2B:3C:4D:5E\"\r\n\r\nOK\r\n"}},
        {"setting without address",
         [](RdpRespondent& r) { r.sendInstantRespReportSetting(3, 10, ""); },
         {"\r\n+RGET:3,10\r\n\r\nOK\r\n"}},
        {"diag info",
         [](RdpRespondent& r) {
             r.sendInstantRespReportDiagInfo({"QX12345678", "0123", "0456", "SU", "12345678", "240209"});
         },
         {"\r\n+RDIA:\"QX12345678\",\"0123\",\"0456\",\"SU\",\"12345678\",\"240209\"\r\n\r\nOK\r\n"}},
        {"delete",
         [](RdpRespondent& r) { r.sendUnsolicitedRespDeleteInformation(RdpRespondent::deleteFailed); },
         {"\r\n+RDEL:\"failed\"\r\n"}},
        {"inquiry",
         [](RdpRespondent& r) { r.sendUnsolicitedRespInquiryStatus(RdpRespondent::inquiryFull); },
         {"\r\n+RINR:\"full\"\r\n"}},
        {"connected, name made safe",
         [&](RdpRespondent& r) { r.sendUnsolicitedRespRemotelyConnectSuccess(conn); },
         {"\r\n+RCON:\"00:1A:2B:3C:4D:5E\",\"Anna's 'phone'  OK\",2\r\n"}},
        {"connect failed",
         [](RdpRespondent& r) { r.sendUnsolicitedRespRemotelyConnectFailed(); },
         {"\r\n+RCON:\"failed\"\r\n"}},
        {"mobile disconnected",
         [](RdpRespondent& r) { r.sendUnsolicitedRespRemotelyConnectMobileDisconnected(); },
         {"\r\n+RCON:\"none\"\r\n"}},
        {"key missing",
         [](RdpRespondent& r) { r.sendUnsolicitedRespRemotelyConnectKeyMissing(); },
         {"\r\n+RAUT:\"failed\"\r\n"}},
        {"authorization without passkey",
         [&](RdpRespondent& r) { r.sendUnsolicitedAuthorizationEvent(auth); },
         {"\r\n+RAUT:\"00:1A:2B:3C:4D:5E\",2\r\n"}},
        {"device list",
         [&](RdpRespondent& r) {
             // The list goes out in pieces: one write per device, then the OK as a write of its
             // own, so two devices give three writes and an empty list gives just the OK.
             r.sendUnsolicitedRespDlRemoteDevList({RdpRemoteDevice(phone), RdpRemoteDevice(other)});
         },
         {"\r\n+RDLR:\"00:11:22:33:44:55\",\"one\",2\r\n", "\r\n+RDLR:\"00:11:22:33:44:66\",\"two\",3\r\n",
          "\r\nOK\r\n"}},
        {"empty device list",
         [](RdpRespondent& r) { r.sendUnsolicitedRespDlRemoteDevList({}); },
         {"\r\nOK\r\n"}},
    };
    for (const auto& c : cases) {
        // A new link for each case keeps earlier writes out of the comparison. It is declared
        // before the respondent that uses it, so it is also destroyed after it.
        MemoryLink link;
        RdpRespondent respondent(link);
        c.send(respondent);
        // Comparing the whole list also catches a surplus, missing or reordered write. A mismatch
        // does not stop the loop, and the name tells which case failed.
        EXPECT_EQ(link.writes, c.texts) << c.name;
    }
}

TEST(RdpRespondentTest, TextsGoOutWholeOrNotAtAll) {
    MemoryLink link;
    RdpRespondent respondent(link);
    // The OK text is six bytes: CR LF, two letters, CR LF. With five free nothing may be written,
    // not even a part, and the call returns 1; with exactly six it goes out and returns 0.
    link.freeSpace = 5;
    EXPECT_EQ(respondent.sendInstantRespOk(), 1);
    EXPECT_TRUE(link.writes.empty());
    link.freeSpace = 6;
    EXPECT_EQ(respondent.sendInstantRespOk(), 0);
    EXPECT_EQ(link.writes, Texts{"\r\nOK\r\n"});

    // Three devices are four writes; the one that does not fit alone is lost.
    link.writes.clear();
    const std::string first = "\r\n+RDLR:\"00:11:22:33:44:01\",\"a\",5\r\n";
    const std::string second = "\r\n+RDLR:\"00:11:22:33:44:02\",\"a long name\",5\r\n";
    // The first text is 35 bytes and the second 45, so 79 bytes are free. After the first 44
    // remain, one too few for the second; the third, 35 again, fits and leaves 9, enough for the
    // six of the OK.
    link.freeSpace = static_cast<uint32_t>(first.size() + second.size() - 1);
    // The state fields are left at their defaults, which the expected texts show as a final 5. The
    // copies below take that over.
    RdpRemoteDevice a;
    a.bdAddr = bt::BtAddress("00:11:22:33:44:01");
    copyText(a.btName, "a");
    RdpRemoteDevice b = a;
    b.bdAddr = bt::BtAddress("00:11:22:33:44:02");
    copyText(b.btName, "a long name");
    // Copied from the first device, not the second, to get the short name back: with the long one
    // this text would not fit either.
    RdpRemoteDevice c = a;
    c.bdAddr = bt::BtAddress("00:11:22:33:44:03");
    respondent.sendUnsolicitedRespDlRemoteDevList({a, b, c});
    // Stops the test on a wrong count, since the lines below index the writes.
    ASSERT_EQ(link.writes.size(), 3u);
    EXPECT_EQ(link.writes[0], first);
    // A dropped text does not end the list: the device after it and the OK are still tried.
    EXPECT_EQ(link.writes[1], "\r\n+RDLR:\"00:11:22:33:44:03\",\"a\",5\r\n");
    EXPECT_EQ(link.writes[2], "\r\nOK\r\n");
}

TEST(RdpRespondentTest, PasskeyTextIsNotLoggedAndLongTextsAreCut) {
    MemoryLink link;
    RdpRespondent respondent(link);
    RdpAuthData auth;
    auth.bdAddr = bt::BtAddress("00:1A:2B:3C:4D:5E");
    auth.autType = 1;
    auth.passkey = "123456";
    respondent.sendUnsolicitedAuthorizationEvent(auth);
    ASSERT_EQ(link.writes, Texts{"\r\n+RAUT:\"00:1A:2B:3C:4D:5E\",1,\"123456\"\r\n"});
    // The link keeps a logged flag per write under the same index, so this belongs to the passkey
    // text just checked.
    EXPECT_FALSE(link.logged[0]);

    // Here the cut applies to the field, not to the finished text: 40 characters become 23, and
    // the closing quote, line end and OK still follow.
    respondent.sendInstantRespReportSetting(1, 2, std::string(40, 'A'));
    EXPECT_EQ(link.writes[1], "\r\n+RGET:1,2,\"" + std::string(23, 'A') + "\"\r\n\r\nOK\r\n");
    // The cast passes the number 1 itself, so the check depends on the value and not on an
    // enumerator's name.
    respondent.sendUnsolicitedRespInquiryStatus(static_cast<RdpRespondent::InquiryStatus>(1));
    EXPECT_EQ(link.writes[2], "\r\n+RINR:\"failed\"\r\n");
}

// The counterpart of Golden for the other respondent. An empty texts means the call must write
// nothing, as for a silent mode outside its list or for no service.
struct RhpGolden {
    const char* name;
    std::function<void(RhpRespondent&)> send;
    Texts texts;
};

TEST(RhpRespondentTest, GoldenTexts) {
    // Kept apart because the RHP instant answers send their OK as a second write, where the RDP
    // ones append it to the data text. The unsolicited forms have no OK at all.
    const std::string ok = "\r\nOK\r\n";
    // The line break in the name is followed by what looks like a new +RCON answer. Made safe, it
    // stays inside the quotes on one line: Bob's, two spaces, +RCON:. The numbers after the name
    // are then 2, 5 and 6.
    const RhpConnStatus conn(bt::BtAddress("00:1a:2b:3c:4d:5e"), "Bob\"s\r\n+RCON:", RhpParam::connPhone, 5,
                             6);
    const RhpGolden cases[] = {
        {"ok", [](RhpRespondent& r) { r.sendInstantRespOk(); }, {ok}},
        {"error", [](RhpRespondent& r) { r.sendInstantRespError(); }, {"\r\n+ERROR\r\n"}},
        {"init",
         [](RhpRespondent& r) {
             r.sendInstantRespRhpInit({"Unit", "TelSG", "0.5", "5.5CY17High"});
         },
         {"\r\n+I:\"Unit\",\"TelSG\",\"0.5\",\"5.5CY17High\"\r\n", ok}},
        {"connected, name made safe",
         [&](RhpRespondent& r) { r.sendInstantRespRemotelyConnected(conn); },
         {"\r\n+RCON:\"00:1A:2B:3C:4D:5E\",\"Bob's  +RCON:\",2,5,6\r\n", ok}},
        {"unsolicited connected",
         [&](RhpRespondent& r) { r.sendUnsolicitedRespRemotelyConnected(RhpConnStatus()); },
         {"\r\n+RCON:\"00:00:00:00:00:00\",\"\",4,3,3\r\n"}},
        {"time",
         [](RhpRespondent& r) { r.sendInstantRespReportTime(sampleTime(true)); },
         {"\r\n+TIME:\"2024-02-09 07:05:03 +01:30\"\r\n", ok}},
        {"light",
         [](RhpRespondent& r) { r.sendUnsolicitedRespReportIllumination(200); },
         {"\r\n+LIGHT:200\r\n"}},
        {"daytime",
         [](RhpRespondent& r) { r.sendInstantRespReportIlluminationNightDay(1); },
         {"\r\n+DAYTIME:1\r\n", ok}},
        {"lum",
         [](RhpRespondent& r) { r.sendUnsolicitedRespReportIlluminationFunctionBrightness(7); },
         {"\r\n+LUM:7\r\n"}},
        {"silent",
         [](RhpRespondent& r) { r.sendInstantRespReportSilentModeStatus(RhpParam::carMute); },
         {"\r\n+SILENT:\"CAR-MUTE\"\r\n", ok}},
        {"silent outside its list",
         [](RhpRespondent& r) { r.sendUnsolicitedRespReportSilentModeStatus(RhpParam::silentOther); },
         {}},
        {"privacy",
         [](RhpRespondent& r) { r.sendUnsolicitedRespReportPrivacyModeStatus(RhpParam::privacyOn); },
         {"\r\n+PRIVACY:\"PRIVACY_ON\"\r\n"}},
        {"charging",
         [](RhpRespondent& r) { r.sendInstantRespReportChargingModeStatus(RhpParam::chargingOn); },
         {"\r\n+CHARGING:\"CHARGING_ON\"\r\n", ok}},
        {"diag info query", [](RhpRespondent& r) { r.sendQueryDiagInfo(); }, {"\r\n+RDIA?\r\n"}},
        {"diag service query",
         [](RhpRespondent& r) { r.sendQueryDiagService(RhpParam::delKeytest, 0, 0, 0); },
         {"\r\n+RDIAGNOSIS:\"DEL_KEYTEST\"\r\n"}},
        {"illumination query",
         [](RhpRespondent& r) { r.sendQueryDiagService(RhpParam::illumination, 1, 2, 3); },
         {"\r\n+RDIAGNOSIS:\"ILLUMINATION\",1,2,3\r\n"}},
        {"no service", [](RhpRespondent& r) { r.sendQueryDiagService(RhpParam::noService, 0, 0, 0); }, {}},
        {"reset",
         [](RhpRespondent& r) { r.sendCommandRemoteReset(RhpParam::resetAll); },
         {"\r\n+RESET:\"ALL\"\r\n"}},
        {"log", [](RhpRespondent& r) { r.sendCommandTriggerForLogging("SVC"); }, {"\r\n+LOG: \"SVC\"\r\n"}},
        {"at line", [](RhpRespondent& r) { r.sendAtCommand("AT+X"); }, {"\r\nAT+X\r\n"}},
    };
    // A case with no expected texts passes only if its link was never written to.
    for (const auto& c : cases) {
        MemoryLink link;
        RhpRespondent respondent(link);
        c.send(respondent);
        EXPECT_EQ(link.writes, c.texts) << c.name;
    }
}

TEST(RhpRespondentTest, LongLinesAreCutAndShortSpaceDropsTexts) {
    MemoryLink link;
    RhpRespondent respondent(link);
    // This cut counts the whole line: the leading CR LF and 125 of the 130 letters are kept, 127
    // characters in all, and the closing CR LF falls off with the rest.
    respondent.sendAtCommand(std::string(130, 'A'));
    ASSERT_EQ(link.writes.size(), 1u);
    EXPECT_EQ(link.writes[0], "\r\n" + std::string(125, 'A'));

    // The instant form's OK may go out without its data line.
    link.writes.clear();
    // A light line with a one-digit value takes 12 bytes, in the form of the golden case above,
    // and is dropped whole. The OK is a separate write of six bytes and still fits in the eight.
    link.freeSpace = 8;
    respondent.sendInstantRespReportIllumination(9);
    EXPECT_EQ(link.writes, Texts{"\r\nOK\r\n"});
}

}  // namespace
