// The RDP and RHP command tables: every line and the event, with its parcel, that it gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bt/BTHDiagInfo.h"
#include "hu/src/RdpCmdEvent.h"
#include "hu/src/RdpParser.h"
#include "hu/src/RdpRecords.h"
#include "hu/src/RhpCmdEvent.h"
#include "hu/src/RhpDiagServiceResult.h"
#include "hu/src/RhpParser.h"
#include "hu/src/RhpRecords.h"
#include "hu/src/test/MemoryLink.h"
#include "util/DateTime.h"

namespace {

// Feeds single command lines to the RDP and RHP parsers and checks the event number and the typed
// parcels that come back. Each fixture builds its parser on a MemoryLink; parse() calls
// decodeAtCmd and narrows the result to the protocol's event class, and id() goes on to the event
// number. The tables pair a line with the numbers expected for it, and one parser walks each table
// in order. RDP keeps the announced version in a static member that outlives the parser and
// decides which date forms it accepts, so its fixture resets that member around each test.
struct IdCase {
    const char* line;
    int id;
};

class RdpParserTest : public ::testing::Test {
protected:
    // The version is static, so a value announced in one test would otherwise still hold in the
    // next and make the date results depend on test order.
    void SetUp() override { RdpParser::m_rdpVersion = "unknown"; }
    void TearDown() override { RdpParser::m_rdpVersion = "unknown"; }

    // The cast gives null for an event of another class as well as for no event, so the
    // expectation checks both the presence and the type of the answer.
    std::shared_ptr<RdpCmdEvent> parse(const std::string& line) {
        auto event = std::dynamic_pointer_cast<RdpCmdEvent>(parser.decodeAtCmd(line));
        EXPECT_TRUE(event != nullptr);
        return event;
    }
    int id(const std::string& line) { return parse(line)->getEventId(); }

    // Must stay declared before the parser: members are built in this order, and the parser's
    // constructor is handed the link.
    MemoryLink link;
    RdpParser parser{link};
};

// Covers the choice of event only; the parcels are checked in the next test. A known command with
// a wrong number of parameters, an unreadable address or a number that does not fit gives Error
// like an unknown command: AT+RSET=3,10 is accepted, while 70000 does not fit 16 bits and is
// refused. For AT+RPUK a seven-character PUK is refused, and so are new PINs of three and nine
// characters.
TEST_F(RdpParserTest, EachLineGivesItsEvent) {
    const IdCase cases[] = {
        {"AT", RdpCmdEvents::Test},
        {"AT+I=\"HU\",\"HeadUnit\",\"v2.0\"", RdpCmdEvents::Init},
        {"AT+I=a,b", RdpCmdEvents::Error},
        {"AT+I=a,b,c,d", RdpCmdEvents::Error},
        {"AT+CSCS=?", RdpCmdEvents::ReportSupportedCharset},
        {"AT+CSCS?", RdpCmdEvents::ReportSelectedCharset},
        {"AT+CSCS=\"UCS2\"", RdpCmdEvents::SelectCharset},
        {"AT+CSCS=,", RdpCmdEvents::Error},
        {"AT+RIND?", RdpCmdEvents::ReportIndicators},
        {"AT+RIND=?", RdpCmdEvents::ReportSupportedIndicators},
        {"AT+RUDL?", RdpCmdEvents::ReportUserDataDlStatus},
        {"AT+RTIM?", RdpCmdEvents::ReportDateTime},
        {"AT+RDIA", RdpCmdEvents::ReportDiagInfo},
        {"AT+RDIA?", RdpCmdEvents::Error},
        {"AT+RDEL=\"all\"", RdpCmdEvents::DeleteInformation},
        {"AT+RINR", RdpCmdEvents::Inquiry},
        {"AT+RCON=\"00:1A:2B:3C:4D:5E\"", RdpCmdEvents::RemotelyConnect},
        {"AT+RCON=\"none\"", RdpCmdEvents::RemotelyDisconnect},
        {"AT+RCON=\"00:1A:2B:3C:4D\"", RdpCmdEvents::Error},
        {"AT+RCON=\"phone\"", RdpCmdEvents::Error},
        {"AT+RDLR", RdpCmdEvents::DlRemoteDevList},
        {"AT+RAUT=\"external\",\"whatever\"", RdpCmdEvents::RemotelyActivateExternalAuth},
        {"AT+RAUT=\"00:1A:2B:3C:4D:5E\",\"none\"", RdpCmdEvents::RemotelyDeauthorize},
        {"AT+RAUT=\"00:1A:2B:3C:4D:5E\",1,\"123456\"", RdpCmdEvents::RemotelyAuthorize},
        {"AT+RAUT=\"00:1A:2B:3C:4D:5E\"", RdpCmdEvents::Error},
        {"AT+RAUT=\"00:1A:2B:3C:4D:5E\",1", RdpCmdEvents::Error},
        {"AT+RAUT=\"bad\",1,\"1\"", RdpCmdEvents::Error},
        {"AT+RSET=3,10", RdpCmdEvents::ChangeRemoteSetting},
        {"AT+RSET=3", RdpCmdEvents::Error},
        {"AT+RSET=x,10", RdpCmdEvents::Error},
        {"AT+RSET=3,70000", RdpCmdEvents::Error},
        {"AT+RGET=3", RdpCmdEvents::ReportRemoteSetting},
        {"AT+RBRK", RdpCmdEvents::CancelOperation},
        {"AT+RING", RdpCmdEvents::PlayRecentlySetRingtone},
        {"AT+RING=4", RdpCmdEvents::PlayRingtone},
        {"AT+RPIN=\"1234\"", RdpCmdEvents::RemotePinEntry},
        {"AT+RPUK=\"12345678\",\"1234\"", RdpCmdEvents::RemotePukEntry},
        {"AT+RPUK=\"1234567\",\"1234\"", RdpCmdEvents::Error},
        {"AT+RPUK=\"12345678\",\"123456789\"", RdpCmdEvents::Error},
        {"AT+RPUK=\"12345678\",\"123\"", RdpCmdEvents::Error},
        {"AT+RPUK=\"12345678\"", RdpCmdEvents::Error},
        {"AT+XYZ", RdpCmdEvents::Error},
        {"AT+RINR=1", RdpCmdEvents::Error},
    };
    for (const auto& c : cases) {
        // A non-fatal check, with the line added to the message, so one wrong row does not hide
        // the rows after it.
        EXPECT_EQ(id(c.line), c.id) << c.line;
    }
}

// Parcels are fetched by name and type, so both must match what the parser stored. The cases also
// fix what happens to odd parameters: some fall back to a default value instead of turning the
// whole line into an Error.
TEST_F(RdpParserTest, ParcelsCarryTheParameters) {
    auto init = parse("AT+I=\"HU\",\"HeadUnit\",\"v1.1\"");
    EXPECT_EQ(init->getParcels().get<RdpInitData>("RdpInitData").toString(),
              "identification[HU] type[HeadUnit] protocol[v1.1]");
    EXPECT_EQ(RdpParser::m_rdpVersion, "v1.1");
    EXPECT_EQ(id("AT+I=a,b"), RdpCmdEvents::Error);
    EXPECT_EQ(RdpParser::m_rdpVersion, "v1.1");

    // The surplus second parameter is ignored here; it does not make the line an Error.
    EXPECT_EQ(parse("AT+CSCS=\"UCS2\",\"x\"")->getParcels().get<RdpCharset>("RdpCharset").characterSet,
              "UCS2");
    EXPECT_EQ(parse("AT+RDEL=\"calllists\"")
                  ->getParcels()
                  .get<RdpParam::DeleteInformationEntry>("DeleteInformationEntry"),
              RdpParam::calllists);
    EXPECT_EQ(parse("AT+RDEL=\"reset\"")
                  ->getParcels()
                  .get<RdpParam::DeleteInformationEntry>("DeleteInformationEntry"),
              RdpParam::reset);
    // A word that is not one of the known entries is still accepted and arrives as otherEntry.
    EXPECT_EQ(parse("AT+RDEL=\"phonebook\"")
                  ->getParcels()
                  .get<RdpParam::DeleteInformationEntry>("DeleteInformationEntry"),
              RdpParam::otherEntry);
    // Hex digits may come in either case: 1a in the line equals 1A in the expected address.
    EXPECT_EQ(parse("AT+RCON=\"00:1a:2B:3C:4D:5E\"")->getParcels().get<bt::BtAddress>("BtAddress"),
              bt::BtAddress("00:1A:2B:3C:4D:5E"));

    // The event is a temporary in this statement, so the record is copied out by value before the
    // event goes. The type "7x" is read up to the first character that is not a digit and gives 7.
    const auto auth = parse("AT+RAUT=\"00:1A:2B:3C:4D:5E\",\"7x\",\"123456\"")
                          ->getParcels()
                          .get<RdpAuthData>("RdpAuthData");
    EXPECT_EQ(auth.bdAddr, bt::BtAddress("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(auth.autType, 7);
    EXPECT_EQ(auth.passkey, "123456");
    // With no leading digit at all the type becomes 0, and the line is still accepted.
    EXPECT_EQ(parse("AT+RAUT=\"00:1A:2B:3C:4D:5E\",\"x\",\"1\"")
                  ->getParcels()
                  .get<RdpAuthData>("RdpAuthData")
                  .autType,
              0);

    const auto set =
        parse("AT+RSET=3,10,\"00:1A:2B:3C:4D:5E\"")->getParcels().get<RdpRemoteSetting>("RdpRemoteSetting");
    EXPECT_EQ(set.setting, 3);
    EXPECT_EQ(set.value, 10);
    EXPECT_EQ(set.bdAddr, bt::BtAddress("00:1A:2B:3C:4D:5E"));
    // An unreadable address in the optional third parameter leaves the zero address, whereas in
    // AT+RCON or AT+RAUT it makes the line an Error.
    EXPECT_TRUE(parse("AT+RSET=3,10,\"junk\"")
                    ->getParcels()
                    .get<RdpRemoteSetting>("RdpRemoteSetting")
                    .bdAddr.isZero());
    // A setting that is not a number becomes 65535, the largest 16-bit value, in AT+RGET, while
    // AT+RSET=x,10 is refused outright.
    EXPECT_EQ(parse("AT+RGET=\"abc\"")->getParcels().get<RdpRemoteSetting>("RdpRemoteSetting").setting,
              65535);
    EXPECT_EQ(parse("AT+RGET=5,\"00:1A:2B:3C:4D:5E\"")
                  ->getParcels()
                  .get<RdpRemoteSetting>("RdpRemoteSetting")
                  .bdAddr,
              bt::BtAddress("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(parse("AT+RING=12")->getParcels().get<uint16_t>("Ringtone"), 12);
    // The fallback differs by command: a ringtone that is not a number becomes 0, not 65535.
    EXPECT_EQ(parse("AT+RING=x")->getParcels().get<uint16_t>("Ringtone"), 0);
    EXPECT_EQ(parse("AT+RPIN=\"1234\"")->getParcels().get<std::string>("Pin"), "1234");
    const auto puk = parse("AT+RPUK=\"12345678\",\"4321\"");
    EXPECT_EQ(puk->getParcels().get<std::string>("Puk"), "12345678");
    EXPECT_EQ(puk->getParcels().get<std::string>("Pin"), "4321");
}

TEST_F(RdpParserTest, DateAndTimeFollowTheAnnouncedVersion) {
    EXPECT_EQ(id("AT+RTIM=\"20240229134501\""), RdpCmdEvents::Error);  // "unknown" needs the offset

    // The digits split as 2024 02 29 13 45 01 and the offset as minus 01 30. The text form drops
    // leading zeros, hence 2024-2-29 13:45:1, -1:30. The date is a leap day, so 29 February has to
    // be accepted.
    const auto full = parse("AT+RTIM=\"20240229134501\",\"-0130\"");
    // Fatal on purpose: the DateTime parcel read next belongs to a SetDateTime event.
    ASSERT_EQ(full->getEventId(), RdpCmdEvents::SetDateTime);
    const auto& dt = full->getParcels().get<util::DateTime>("DateTime");
    EXPECT_EQ(dt.toString(), "2024-2-29 13:45:1, -1:30");
    EXPECT_FALSE(dt.getUtcIsPositive());

    (void)parse("AT+I=\"HU\",\"HeadUnit\",\"v1.1\"");
    const auto shortForm = parse("AT+RTIM=\"202402291345\"");
    ASSERT_EQ(shortForm->getEventId(), RdpCmdEvents::SetDateTime);
    const auto& st = shortForm->getParcels().get<util::DateTime>("DateTime");
    // What the short form leaves out is filled in: zero seconds and a positive offset of zero
    // hours.
    EXPECT_EQ(st.getSec(), 0);
    EXPECT_TRUE(st.getUtcIsPositive());
    EXPECT_EQ(st.getUtcHourCoeff(), 0);
    // Ten digits stop at the hour, which is too short even for v1.1.
    EXPECT_EQ(id("AT+RTIM=\"2024022913\""), RdpCmdEvents::Error);

    (void)parse("AT+I=\"HU\",\"HeadUnit\",\"v1.2\"");
    // The same 12 digits that v1.1 accepted are refused once v1.2 is announced.
    EXPECT_EQ(id("AT+RTIM=\"202402291345\""), RdpCmdEvents::Error);
    EXPECT_EQ(id("AT+RTIM=\"20240229134501\",\"+0100\""), RdpCmdEvents::SetDateTime);
    // The offset needs its minutes too: +0100 is taken, +01 is not.
    EXPECT_EQ(id("AT+RTIM=\"20240229134501\",\"+01\""), RdpCmdEvents::Error);
}

// Nothing is reset between these tests; each one gets a fresh fixture and with it a fresh parser.
class RhpParserTest : public ::testing::Test {
protected:
    std::shared_ptr<RhpCmdEvent> parse(const std::string& line) {
        auto event = std::dynamic_pointer_cast<RhpCmdEvent>(parser.decodeAtCmd(line));
        EXPECT_TRUE(event != nullptr);
        return event;
    }
    int id(const std::string& line) { return parse(line)->getEventId(); }

    MemoryLink link;
    RhpParser parser{link};
};

TEST_F(RhpParserTest, EachLineGivesItsEvent) {
    const IdCase cases[] = {
        {"AT", RhpCmdEvents::Test},
        {"AT+I=\"a\",\"BTH\",\"0.5\",\"g\"", RhpCmdEvents::RhpInit},
        {"AT+I=\"a\",\"BTH\",\"0.5\"", RhpCmdEvents::InvalidInit},
        {"AT+I=a,b,c,d,e", RhpCmdEvents::InvalidInit},
        {"AT+RCON?", RhpCmdEvents::RequestRcon},
        {"AT+TIME?", RhpCmdEvents::RequestTime},
        {"AT+LIGHT?", RhpCmdEvents::RequestIllumination},
        {"AT+DAYTIME?", RhpCmdEvents::RequestIlluminationNightDay},
        {"AT+LUM?", RhpCmdEvents::RequestIlluminationFunctionBrightness},
        {"AT+SILENT?", RhpCmdEvents::RequestSilentModeStatus},
        {"AT+SILENT=\"CAR-MUTE\"", RhpCmdEvents::NotifySilentModeStatus},
        {"AT+MUTE=\"MUTE_ON\"", RhpCmdEvents::NotifyMicrophoneMuteState},
        {"AT+MUTE?", RhpCmdEvents::Error},
        {"AT+PRIVACY?", RhpCmdEvents::RequestPrivacyModeStatus},
        {"AT+PRIVACY=\"PRIVACY_ON\"", RhpCmdEvents::NotifyPrivacyModeStatus},
        {"AT+CHARGING?", RhpCmdEvents::RequestChargingModeStatus},
        {"AT+RDIA=1,2,3,4,5,6,7,8", RhpCmdEvents::DiagnosisInformationNotification},
        {"AT+RDIA=1,2,3,4,5,6,7", RhpCmdEvents::Error},
        {"AT+RDIAGNOSIS=\"KEY\",\"7\",\"None\"", RhpCmdEvents::DiagnosisServiceNotification},
        {"AT+RDIAGNOSIS=\"KEY\",\"7\"", RhpCmdEvents::Error},
        {"AT+UPDATE=\"READY\"", RhpCmdEvents::UpdateStatusNotification},
        {"AT+UPDATE=,", RhpCmdEvents::Error},
        {"AT+UPFILESIZE?", RhpCmdEvents::Error},
        {"AT+SILENT=x\"", RhpCmdEvents::Error},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(id(c.line), c.id) << c.line;
    }
}

struct WordCase {
    const char* line;
    // The name under which the event carries the parcel.
    const char* key;
    int value;
};

// Words are accepted with or without quotes. A word outside the command's list is no Error but
// gets a number of its own: LOUD gives 3, "maybe" and "on" give 2, and DONE gives 4.
TEST_F(RhpParserTest, WordsBecomeTheirNumbers) {
    const WordCase cases[] = {
        {"AT+SILENT=\"CAR-MUTE\"", "SilentModeStatus", 1},
        {"AT+SILENT=CAR-MUTE", "SilentModeStatus", 1},
        {"AT+SILENT=\"BTH-MUTE\"", "SilentModeStatus", 0},
        {"AT+SILENT=\"LOUD\"", "SilentModeStatus", 3},
        {"AT+MUTE=\"MUTE_ON\"", "MicrophoneMuteState", 1},
        {"AT+MUTE=\"maybe\"", "MicrophoneMuteState", 2},
        {"AT+PRIVACY=PRIVACY_OFF", "PrivacyModeStatus", 0},
        {"AT+PRIVACY=\"on\"", "PrivacyModeStatus", 2},
        {"AT+UPDATE=\"ERR-UPDFAILED\"", "RemoteUpdateStatus", 3},
        {"AT+UPDATE=\"DONE\"", "RemoteUpdateStatus", 4},
    };
    for (const auto& c : cases) {
        const auto event = parse(c.line);
        // Looked up by name alone, since the value's type differs from row to row; the event stays
        // in a named variable while its parcel is in use.
        const auto& parcel = event->getParcels().get(c.key);
        // Remains -1 if none of the casts below fits. No row expects -1, so a parcel of an
        // unforeseen type fails the check.
        int value = -1;
        // Each command stores its own enum type, and the cast succeeds only for the exact one. A
        // row for a further type needs another branch here.
        if (auto* s = dynamic_cast<const util::ParcelObject<RhpParam::SilentModeStatus>*>(&parcel)) {
            value = s->value();
        } else if (auto* m =
                       dynamic_cast<const util::ParcelObject<RhpParam::MicrophoneMuteState>*>(&parcel)) {
            value = m->value();
        } else if (auto* p = dynamic_cast<const util::ParcelObject<RhpParam::PrivacyModeStatus>*>(&parcel)) {
            value = p->value();
        } else if (auto* u = dynamic_cast<const util::ParcelObject<RhpParam::RemoteUpdateStatus>*>(&parcel)) {
            value = u->value();
        }
        EXPECT_EQ(value, c.value) << c.line;
    }
}

struct DiagCase {
    // The text after AT+RDIAGNOSIS=, that is service, result and trouble code, separated by
    // commas.
    const char* params;
    int service;
    int result;
    int value;
    int dtc;
};

// The service decides how the second parameter is read. For KEY and KEYTEST it is a number: the
// result is 12 and the value keeps the low byte, so "300x" is read as 300 and stored as 44, and
// abc gives 0. For the others it is a word whose number depends on the service: MALFUNCTION is 1
// for ECU_SELFTEST but 11 for AUDIO_TEST_TELSG. An unknown word gives 13 and keeps the service; an
// unknown service gives 10 with 13, even for OK. Names must match whole, so DEL_KEYTEST is not
// KEYTEST.
TEST_F(RhpParserTest, DiagnosisServiceResults) {
    const DiagCase cases[] = {
        {"KEY,7,None", 6, 12, 7, 0},
        {"\"KEYTEST\",\"300x\",\"0x95C113\"", 8, 12, 300 & 0xFF, 3},
        {"KEY,abc,None", 6, 12, 0, 0},
        {"ECU_SELFTEST,MALFUNCTION,0x95C111", 0, 1, 0, 1},
        {"STATUSCTRLLINE,INACTIVE,None", 1, 3, 0, 0},
        {"BATTERYHEALTH,WEAK,x", 2, 6, 0, 0},
        {"BATTERYCHARGING,CHARGING,None", 3, 8, 0, 0},
        {"AUDIO_TEST,OK,None", 4, 10, 0, 0},
        {"AUDIO_TEST_TELSG,MALFUNCTION,None", 5, 11, 0, 0},
        {"AUDIO_TEST,GOOD,None", 4, 13, 0, 0},
        {"ILLUMINATION,OK,None", 10, 13, 0, 0},
        {"DEL_KEYTEST,OK,None", 10, 13, 0, 0},
        {"\"\",OK,None", 10, 13, 0, 0},
    };
    for (const auto& c : cases) {
        const auto event = parse(std::string("AT+RDIAGNOSIS=") + c.params);
        // Leaves the whole test at the first row with another event, because the record read next
        // comes with this event only.
        ASSERT_EQ(event->getEventId(), RhpCmdEvents::DiagnosisServiceNotification) << c.params;
        const auto& r = event->getParcels().get<RhpDiagServiceResult>("RhpDiagServiceResult");
        EXPECT_EQ(r.getDiagService(), c.service) << c.params;
        EXPECT_EQ(r.getDiagResult(), c.result) << c.params;
        EXPECT_EQ(r.getDiagDataValue(), c.value) << c.params;
        // 0x95C111 becomes 1 and 0x95C113 becomes 3, while None and the unknown text x both become
        // 0.
        EXPECT_EQ(r.getDtc(), c.dtc) << c.params;
    }
}

// Quoted and bare parameters are mixed in both lines on purpose: the quotes must not reach the
// records.
TEST_F(RhpParserTest, InitAndDiagnosisInformationFillTheirRecords) {
    const auto init = parse("AT+I=\"id\",\"BTH\",0.5,\"5.5CY17High\"");
    EXPECT_EQ(init->getParcels().get<RhpInitData>("RhpInitData").toString(),
              "identification[id] type[BTH] protocol[0.5] gen[5.5CY17High]");

    // Two inputs are longer than their fields and arrive cut: the 15-digit hardware number keeps
    // its first 12 characters, and the 14-character last parameter keeps 11, E1234567890. The
    // expected text ends with a space because each field is printed with one after it.
    const auto diag =
        parse("AT+RDIA=\"123456789012345\",ZGS1,\"HW-V\",SERIAL,SWNR,Z2,\"SW-V\",\"E1234567890123\"");
    const auto& info = diag->getParcels().get<BTHDiagInfo>("BTHDiagInfo");
    EXPECT_EQ(info.toString(),
              "hw_nr[123456789012] hw_zgs[ZGS1] hw_version[HW-V] serialnr[SERIAL] sw_nr[SWNR] sw_zgs[Z2] "
              "sw_version[SW-V] e_version[E1234567890] ");
}

}  // namespace
