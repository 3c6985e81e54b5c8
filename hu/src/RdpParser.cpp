/*
 * Turns the text of an AT command into an RdpCmdEvent for the dispatcher. A table pairs each
 * command with a parse function, which splits the parameter text with ATParser::parseCmd and
 * stores the results as named parcels; the dispatcher's handlers fetch them under the same names
 * and types, so both sides must change together. Parameters that can't be parsed give an Error
 * event, not a null pointer. The functions share one piece of state, the protocol version: AT+I=
 * stores it and AT+RTIM= chooses its date layout by it.
 */
#include "hu/src/RdpParser.h"

#include <cstdio>
#include <vector>

#include "debug/OSW_debug.h"
#include "hu/src/RdpCmdEvent.h"
#include "hu/src/RdpRecords.h"
#include "util/DateTime.h"

// Static, so it is shared by all parser objects and lasts until the next well-formed AT+I=. Until
// the first one, "unknown" makes AT+RTIM= expect the longer layout.
std::string RdpParser::m_rdpVersion = "unknown";

namespace {

using Elements = std::vector<std::string>;
using EventPtr = std::shared_ptr<util::Event>;

// __func__ expands inside the function that uses the macro, so the log names that parser. The ##
// drops the comma when no arguments follow the format.
#define LOG(fmt, ...) OSW_debugOut(0, "RdpParser::%s() " fmt, __func__, ##__VA_ARGS__)

EventPtr event(RdpCmdEvents::EventId id) {
    return std::make_shared<RdpCmdEvent>(id);
}

EventPtr error() {
    return event(RdpCmdEvents::Error);
}

// Writes the raw parameters to the log. The parsers for passkeys, PINs and PUKs therefore call
// error() directly and must go on doing so. The caller passes its own __func__, which would
// otherwise name this helper.
EventPtr syntaxError(const char* function, const std::string& params) {
    OSW_debugOut(0, "RdpParser::%s() syntax error[%s]", function, params.c_str());
    return error();
}

// The unchecked cast holds because event() creates an RdpCmdEvent. Use it on pointers from there
// only.
RdpCmdEvent& rdp(const EventPtr& e) {
    return static_cast<RdpCmdEvent&>(*e);
}

// A whole unsigned 16-bit decimal number.
bool strictU16(const std::string& text, uint16_t& value) {
    // The limit of five digits and the digit check keep stoul from throwing. "65535" passes,
    // "65536" fails the range test below, and on failure value is left untouched.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long number = std::stoul(text);
    if (number > 0xFFFF) {
        return false;
    }
    value = static_cast<uint16_t>(number);
    return true;
}

// scanf "%hu": the leading number, or `fallback`.
uint16_t leadingU16(const std::string& text, uint16_t fallback) {
    // "12abc" gives 12, while an empty text or "abc" gives the fallback. Text after the number is
    // not an error here, unlike in strictU16.
    unsigned short value = 0;
    return std::sscanf(text.c_str(), "%hu", &value) == 1 ? value : fallback;
}

EventPtr bare(RdpCmdEvents::EventId id) {
    return event(id);
}

// The parameter goes unused, here and in the functions that follow; it is there to fit the
// signature the table expects.
EventPtr parseTest(const std::string&) {
    return bare(RdpCmdEvents::Test);
}
EventPtr parseCscsTest(const std::string&) {
    return bare(RdpCmdEvents::ReportSupportedCharset);
}
EventPtr parseCscsRead(const std::string&) {
    return bare(RdpCmdEvents::ReportSelectedCharset);
}
EventPtr parseRindRead(const std::string&) {
    return bare(RdpCmdEvents::ReportIndicators);
}
EventPtr parseRindTest(const std::string&) {
    return bare(RdpCmdEvents::ReportSupportedIndicators);
}
EventPtr parseRudlRead(const std::string&) {
    return bare(RdpCmdEvents::ReportUserDataDlStatus);
}
EventPtr parseRtimRead(const std::string&) {
    return bare(RdpCmdEvents::ReportDateTime);
}
EventPtr parseRdia(const std::string&) {
    return bare(RdpCmdEvents::ReportDiagInfo);
}
EventPtr parseRdlr(const std::string&) {
    return bare(RdpCmdEvents::DlRemoteDevList);
}
EventPtr parseRinr(const std::string&) {
    return bare(RdpCmdEvents::Inquiry);
}
EventPtr parseRbrk(const std::string&) {
    return bare(RdpCmdEvents::CancelOperation);
}
EventPtr parseRing(const std::string&) {
    return bare(RdpCmdEvents::PlayRecentlySetRingtone);
}

EventPtr parseAtInit(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    // Exactly three elements are required. Their content is not judged here; the dispatcher
    // compares them and closes the link if they don't fit.
    if (e.size() != 3) {
        return syntaxError(__func__, params);
    }
    auto ev = event(RdpCmdEvents::Init);
    RdpInitData& data = rdp(ev).getParcels().add<RdpInitData>("RdpInitData");
    data.identification = e[0];
    data.type = e[1];
    data.protocolVersion = e[2];
    // Stored as sent, before the dispatcher has decided on the handshake.
    RdpParser::m_rdpVersion = e[2];
    LOG("%s", data.toString().c_str());
    return ev;
}

EventPtr parseCscsSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    if (e.empty()) {
        return syntaxError(__func__, params);
    }
    auto ev = event(RdpCmdEvents::SelectCharset);
    // The name is passed on unchecked, and the dispatcher answers an unsupported one with an
    // error.
    rdp(ev).getParcels().add<RdpCharset>("RdpCharset").characterSet = e[0];
    LOG("charset[%s]", e[0].c_str());
    return ev;
}

EventPtr parseAtRtimSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    LOG("elements [%d]", static_cast<int>(e.size()));
    if (e.empty()) {
        return syntaxError(__func__, params);
    }
    unsigned short year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, utcHours = 0,
                   utcMinutes = 0;
    char sign = '+';
    bool ok;
    // Version v1.1 sends one element that ends with the minutes, so seconds and UTC offset stay
    // zero. Other versions need two: a first element ending in "143015" gives 14, 30 and 15, and
    // "+0130" gives the sign, 1 and 30.
    if (RdpParser::m_rdpVersion == "v1.1") {
        ok = std::sscanf(e[0].c_str(), "%4hu%2hu%2hu%2hu%2hu", &year, &month, &day, &hour, &minute) == 5;
    } else {
        // The size test must come first, as it guards the access to the second element.
        ok = e.size() >= 2 &&
             std::sscanf(e[0].c_str(), "%4hu%2hu%2hu%2hu%2hu%2hu", &year, &month, &day, &hour, &minute,
                         &second) == 6 &&
             std::sscanf(e[1].c_str(), "%c%2hu%2hu", &sign, &utcHours, &utcMinutes) == 3;
    }
    if (!ok) {
        LOG("syntax error [%s]", params.c_str());
        return error();
    }
    auto ev = event(RdpCmdEvents::SetDateTime);
    util::DateTime& dt = rdp(ev).getParcels().add<util::DateTime>("DateTime");
    dt.setYear(year);
    dt.setMonth(month);
    dt.setDay(day);
    dt.setHour(hour);
    dt.setMin(minute);
    dt.setSec(second);
    // Any sign character other than '+' makes the offset negative.
    dt.setUtcIsPositive(sign == '+');
    dt.setUtcHourCoeff(utcHours);
    dt.setUtcMinCoeff(utcMinutes);
    LOG("%s", dt.toString().c_str());
    return ev;
}

EventPtr parseRdelSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    if (e.empty()) {
        return syntaxError(__func__, params);
    }
    // An unknown word is no syntax error: it travels on as otherEntry and the dispatcher has to
    // deal with it.
    RdpParam::DeleteInformationEntry entry = RdpParam::otherEntry;
    if (e[0] == "calllists") {
        entry = RdpParam::calllists;
    } else if (e[0] == "all") {
        entry = RdpParam::all;
    } else if (e[0] == "reset") {
        entry = RdpParam::reset;
    }
    auto ev = event(RdpCmdEvents::DeleteInformation);
    rdp(ev).getParcels().add<RdpParam::DeleteInformationEntry>("DeleteInformationEntry") = entry;
    LOG("entry[%s (%d)]", e[0].c_str(), static_cast<int>(entry));
    return ev;
}

bool readAddress(const std::string& text, bt::BtAddress& address) {
    return address.setFromString(text.c_str());
}

EventPtr parseRconSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    if (e.empty()) {
        return syntaxError(__func__, params);
    }
    // Tested before the address is parsed, since this word stands where an address would and means
    // disconnect.
    if (e[0] == "none") {
        LOG("none");
        return event(RdpCmdEvents::RemotelyDisconnect);
    }
    bt::BtAddress address;
    if (!readAddress(e[0], address)) {
        return syntaxError(__func__, params);
    }
    auto ev = event(RdpCmdEvents::RemotelyConnect);
    rdp(ev).getParcels().add<bt::BtAddress>("BtAddress") = address;
    LOG("bdaddr[%s]", address.toString().c_str());
    return ev;
}

// The passkey is never logged.
EventPtr parseRautSet(const std::string& params) {
    // Three forms share this command: "external" alone, an address with "none" to withdraw an
    // authorization, and an address with type and passkey to grant one.
    const Elements e = ATParser::parseCmd(params);
    if (e.empty()) {
        OSW_debugOut(0, "RdpParser::%s() syntax error", __func__);
        return error();
    }
    if (e[0] == "external") {
        LOG("external");
        return event(RdpCmdEvents::RemotelyActivateExternalAuth);
    }
    bt::BtAddress address;
    if (!readAddress(e[0], address) || e.size() < 2) {
        OSW_debugOut(0, "RdpParser::%s() syntax error", __func__);
        return error();
    }
    if (e[1] == "none") {
        auto ev = event(RdpCmdEvents::RemotelyDeauthorize);
        rdp(ev).getParcels().add<bt::BtAddress>("BtAddress") = address;
        LOG("bdaddr[%s] none", address.toString().c_str());
        return ev;
    }
    if (e.size() < 3) {
        OSW_debugOut(0, "RdpParser::%s() syntax error - passkey missing", __func__);
        return error();
    }
    auto ev = event(RdpCmdEvents::RemotelyAuthorize);
    RdpAuthData& auth = rdp(ev).getParcels().add<RdpAuthData>("RdpAuthData");
    auth.bdAddr = address;
    // Only the first character of the type counts, so "2" gives 2 and "12" gives 1. If it is not a
    // digit, autType keeps its initial value.
    if (!e[1].empty() && e[1][0] >= '0' && e[1][0] <= '9') {
        auth.autType = e[1][0] - '0';
    }
    auth.passkey = e[2];
    LOG("bdaddr[%s] type[%d]", address.toString().c_str(), static_cast<int>(auth.autType));
    return ev;
}

EventPtr parseRsetSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    uint16_t setting = 0;
    uint16_t value = 0;
    // Both numbers must be whole and fit 16 bits: "70000" or "5x" makes the command a syntax
    // error. The size test comes first so that both elements exist.
    if (e.size() < 2 || !strictU16(e[0], setting) || !strictU16(e[1], value)) {
        return syntaxError(__func__, params);
    }
    auto ev = event(RdpCmdEvents::ChangeRemoteSetting);
    RdpRemoteSetting& rs = rdp(ev).getParcels().add<RdpRemoteSetting>("RdpRemoteSetting");
    rs.setting = setting;
    rs.value = value;
    // The address is optional, and without it the record keeps its initial one.
    if (e.size() >= 3) {
        rs.setBdAddr(e[2]);
    }
    LOG("setting[%u] value[%u] bdaddr[%s]", setting, value, rs.bdAddr.toString().c_str());
    return ev;
}

EventPtr parseRgetSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    if (e.empty()) {
        return syntaxError(__func__, params);
    }
    auto ev = event(RdpCmdEvents::ReportRemoteSetting);
    RdpRemoteSetting& rs = rdp(ev).getParcels().add<RdpRemoteSetting>("RdpRemoteSetting");
    // More lenient than AT+RSET=: text that doesn't start with a number becomes 0xFFFF and still
    // reaches the dispatcher as a request.
    rs.setting = leadingU16(e[0], 0xFFFF);
    if (e.size() >= 2) {
        rs.setBdAddr(e[1]);
    }
    LOG("setting: [%s (%u)], bdaddr: [%s]", e[0].c_str(), rs.setting, rs.bdAddr.toString().c_str());
    return ev;
}

EventPtr parseRingSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    if (e.empty()) {
        return syntaxError(__func__, params);
    }
    auto ev = event(RdpCmdEvents::PlayRingtone);
    // Text without a leading number selects ringtone 0.
    const uint16_t ringtone = leadingU16(e[0], 0);
    rdp(ev).getParcels().add<uint16_t>("Ringtone") = ringtone;
    LOG("ringtone[%u]", ringtone);
    return ev;
}

// PINs and PUKs are never logged.
EventPtr parseRpinSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    if (e.empty()) {
        OSW_debugOut(0, "RdpParser::%s() syntax error", __func__);
        return error();
    }
    auto ev = event(RdpCmdEvents::RemotePinEntry);
    // The length is not checked here, and the log gets only the number of characters.
    rdp(ev).getParcels().add<std::string>("Pin") = e[0];
    LOG("pin of %u characters", static_cast<unsigned>(e[0].size()));
    return ev;
}

EventPtr parseRpukSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    // The PUK must have exactly 8 characters and the new PIN 4 to 8, so a PUK of 7 or a PIN of 3
    // is refused. Only lengths are checked, not whether the characters are digits.
    if (e.size() < 2 || e[0].size() != 8 || e[1].size() < 4 || e[1].size() > 8) {
        OSW_debugOut(0, "%s() syntax error - simPuk / simPin length is wrong", __func__);
        return error();
    }
    auto ev = event(RdpCmdEvents::RemotePukEntry);
    rdp(ev).getParcels().add<std::string>("Puk") = e[0];
    rdp(ev).getParcels().add<std::string>("Pin") = e[1];
    LOG("puk and new pin of %u characters", static_cast<unsigned>(e[1].size()));
    return ev;
}

// The last field is true for just the three commands whose parameters carry a passkey, PIN or PUK.
// A new command needs a row here, an id in RdpCmdEvents and a case in the dispatcher's onCommand.
std::vector<ATParser::Command> table() {
    return {
        {"AT", parseTest, false},
        {"AT+I=", parseAtInit, false},
        {"AT+CSCS=?", parseCscsTest, false},
        {"AT+CSCS?", parseCscsRead, false},
        {"AT+CSCS=", parseCscsSet, false},
        {"AT+RIND?", parseRindRead, false},
        {"AT+RIND=?", parseRindTest, false},
        {"AT+RUDL?", parseRudlRead, false},
        {"AT+RTIM=", parseAtRtimSet, false},
        {"AT+RTIM?", parseRtimRead, false},
        {"AT+RDIA", parseRdia, false},
        {"AT+RDEL=", parseRdelSet, false},
        {"AT+RDLR", parseRdlr, false},
        {"AT+RINR", parseRinr, false},
        {"AT+RBRK", parseRbrk, false},
        {"AT+RCON=", parseRconSet, false},
        {"AT+RAUT=", parseRautSet, true},
        {"AT+RSET=", parseRsetSet, false},
        {"AT+RGET=", parseRgetSet, false},
        {"AT+RING", parseRing, false},
        {"AT+RING=", parseRingSet, false},
        {"AT+RPIN=", parseRpinSet, true},
        {"AT+RPUK=", parseRpukSet, true},
    };
}

}  // namespace

RdpParser::RdpParser(SppIo& link) : ATParser(table(), link, std::string(), "RDP") {}

// Returns the same event as a failed parse, so the dispatcher answers both with ERROR.
std::shared_ptr<util::Event> RdpParser::getErrEvent() {
    return error();
}
