/*
 * Turns the handset's AT lines into RhpCmdEvent objects for the dispatcher. The table ties each
 * command text to a function that gets the parameters and returns an event, with any data in the
 * event's parcels under a key the dispatcher reads back by the same name and type. Query commands
 * yield a bare event, while set commands split their parameters and check the number of elements
 * first. Unknown words are mostly passed on as a number of their own and not rejected.
 */
#include "hu/src/RhpParser.h"

#include <cctype>
#include <vector>

#include "bt/BTHDiagInfo.h"
#include "debug/OSW_debug.h"
#include "hu/src/RhpCmdEvent.h"
#include "hu/src/RhpDiagServiceResult.h"
#include "hu/src/RhpRecords.h"

// Shared by all parsers, and taken from the last init line with four elements, even if the
// dispatcher then refuses that handset.
std::string RhpParser::m_rhpVersion = "unknown";

namespace {

using Elements = std::vector<std::string>;
using EventPtr = std::shared_ptr<util::Event>;

#define LOG(fmt, ...) OSW_debugOut(0, "RhpParser::%s() " fmt, __func__, ##__VA_ARGS__)

EventPtr event(RhpCmdEvents::EventId id) {
    return std::make_shared<RhpCmdEvent>(id);
}

// The caller passes its own __func__ so that the log names the parser that failed. The dispatcher
// answers the returned event with an error.
EventPtr syntaxError(const char* function, const std::string& params) {
    OSW_debugOut(0, "RhpParser::%s() syntax error[%s]", function, params.c_str());
    return event(RhpCmdEvents::Error);
}

RhpCmdEvent& rhp(const EventPtr& e) {
    // The cast is unchecked and holds only for pointers made by event() above, which creates
    // nothing but RhpCmdEvent objects.
    return static_cast<RhpCmdEvent&>(*e);
}

// The index of the word in the list, or the list's size.
template <std::size_t N>
int32_t wordIndex(const std::string& word, const char* const (&words)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (word == words[i]) {
            return static_cast<int32_t>(i);
        }
    }
    // One past the last index, so a caller can tell an unknown word from a found one or cast it
    // straight to an "Other" enumerator.
    return static_cast<int32_t>(N);
}

// This and the following query parsers ignore their parameters; the event id alone tells the
// dispatcher what to answer.
EventPtr parseTest(const std::string&) {
    return event(RhpCmdEvents::Test);
}
EventPtr parseTimeRead(const std::string&) {
    return event(RhpCmdEvents::RequestTime);
}
EventPtr parseLightRead(const std::string&) {
    return event(RhpCmdEvents::RequestIllumination);
}
EventPtr parseDaytimeRead(const std::string&) {
    return event(RhpCmdEvents::RequestIlluminationNightDay);
}
EventPtr parseLumRead(const std::string&) {
    return event(RhpCmdEvents::RequestIlluminationFunctionBrightness);
}
EventPtr parseSilentRead(const std::string&) {
    return event(RhpCmdEvents::RequestSilentModeStatus);
}
EventPtr parsePrivacyRead(const std::string&) {
    return event(RhpCmdEvents::RequestPrivacyModeStatus);
}
EventPtr parseChargingRead(const std::string&) {
    return event(RhpCmdEvents::RequestChargingModeStatus);
}
EventPtr parseRconRead(const std::string&) {
    return event(RhpCmdEvents::RequestRcon);
}

EventPtr parseInit(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    // A wrong count gives InvalidInit and not Error, so the dispatcher closes the link. The
    // contents are not checked here; the dispatcher compares them in its handshake.
    if (e.size() != 4) {
        LOG("invalid init [%s]", params.c_str());
        return event(RhpCmdEvents::InvalidInit);
    }
    auto ev = event(RhpCmdEvents::RhpInit);
    RhpInitData& data = rhp(ev).getParcels().add<RhpInitData>("RhpInitData");
    data.identification = e[0];
    data.compType = e[1];
    data.protocolVersion = e[2];
    data.compGen = e[3];
    RhpParser::m_rhpVersion = e[2];
    LOG("%s", data.toString().c_str());
    return ev;
}

// A set row whose first element is one word of a list; the number travels in the parcel.
template <class Enum, std::size_t N>
EventPtr wordEvent(const char* function, const std::string& params, RhpCmdEvents::EventId id, const char* key,
                   const char* const (&words)[N]) {
    const Elements e = ATParser::parseCmd(params);
    // Only a missing first element is an error; further elements are ignored.
    if (e.empty()) {
        return syntaxError(function, params);
    }
    auto ev = event(id);
    // An unknown word is not refused but becomes the length of the list: for AT+SILENT= the three
    // words give 0 to 2 and anything else 3, silentOther. The list and the enum therefore have to
    // grow together.
    const int32_t value = wordIndex(e[0], words);
    rhp(ev).getParcels().add<Enum>(key) = static_cast<Enum>(value);
    OSW_debugOut(0, "RhpParser::%s() %s[%s (%d)]", function, key, e[0].c_str(), static_cast<int>(value));
    return ev;
}

EventPtr parseSilentSet(const std::string& params) {
    static const char* const words[] = {"BTH-MUTE", "CAR-MUTE", "MUTE-OFF"};
    return wordEvent<RhpParam::SilentModeStatus>(__func__, params, RhpCmdEvents::NotifySilentModeStatus,
                                                 "SilentModeStatus", words);
}

EventPtr parseMuteSet(const std::string& params) {
    static const char* const words[] = {"MUTE_OFF", "MUTE_ON"};
    return wordEvent<RhpParam::MicrophoneMuteState>(__func__, params, RhpCmdEvents::NotifyMicrophoneMuteState,
                                                    "MicrophoneMuteState", words);
}

EventPtr parsePrivacySet(const std::string& params) {
    static const char* const words[] = {"PRIVACY_OFF", "PRIVACY_ON"};
    return wordEvent<RhpParam::PrivacyModeStatus>(__func__, params, RhpCmdEvents::NotifyPrivacyModeStatus,
                                                  "PrivacyModeStatus", words);
}

EventPtr parseUpdateSet(const std::string& params) {
    // The positions are the RemoteUpdateStatus values: "ERR-UPDFAILED" gives 3, updateFailed, and
    // an unlisted word 4, updateOther.
    static const char* const words[] = {"READY", "SUCCESSFUL", "ERR-INVALIDFILE", "ERR-UPDFAILED"};
    return wordEvent<RhpParam::RemoteUpdateStatus>(__func__, params, RhpCmdEvents::UpdateStatusNotification,
                                                   "RemoteUpdateStatus", words);
}

template <std::size_t N>
void fill(char (&field)[N], const std::string& text) {
    // Copies at most N characters and adds no terminator, so a longer text is cut to the size of
    // the field.
    text.copy(field, N);
}

EventPtr parseRdiaSet(const std::string& params) {
    LOG("cmd[%s]", params.c_str());
    const Elements e = ATParser::parseCmd(params);
    // The elements are assigned purely by position, so a line with one missing or extra is refused
    // as a whole, before it could shift values into the wrong fields.
    if (e.size() != 8) {
        return syntaxError(__func__, params);
    }
    auto ev = event(RhpCmdEvents::DiagnosisInformationNotification);
    BTHDiagInfo& info = rhp(ev).getParcels().add<BTHDiagInfo>("BTHDiagInfo");
    fill(info.hw_nr, e[0]);
    fill(info.hw_zgs, e[1]);
    fill(info.hw_version, e[2]);
    fill(info.serialnr, e[3]);
    fill(info.sw_nr, e[4]);
    fill(info.sw_zgs, e[5]);
    fill(info.sw_version, e[6]);
    fill(info.e_version, e[7]);
    LOG("%s", info.toString().c_str());
    return ev;
}

// The result of a service and the word the handset sent.
void readResult(RhpDiagServiceResult& r, const std::string& word) {
    struct Row {
        RhpParam::DiagService service;
        const char* word;
        RhpParam::DiagServiceResult result;
    };
    // The service is part of the key because words such as "OK" occur under several services. Both
    // audio tests share the same two results.
    static const Row rows[] = {
        {RhpParam::ecuSelftest, "OK", RhpParam::selftestOk},
        {RhpParam::ecuSelftest, "MALFUNCTION", RhpParam::selftestMalfunction},
        {RhpParam::statusCtrlLine, "ACTIVE", RhpParam::ctrlLineActive},
        {RhpParam::statusCtrlLine, "INACTIVE", RhpParam::ctrlLineInactive},
        {RhpParam::batteryHealth, "EXCELLENT", RhpParam::batteryExcellent},
        {RhpParam::batteryHealth, "GOOD", RhpParam::batteryGood},
        {RhpParam::batteryHealth, "WEAK", RhpParam::batteryWeak},
        {RhpParam::batteryHealth, "DEAD", RhpParam::batteryDead},
        {RhpParam::batteryCharging, "CHARGING", RhpParam::charging},
        {RhpParam::batteryCharging, "DISCHARGING", RhpParam::discharging},
        {RhpParam::audioTest, "OK", RhpParam::audioTestOk},
        {RhpParam::audioTest, "MALFUNCTION", RhpParam::audioTestMalfunction},
        {RhpParam::audioTestTelsg, "OK", RhpParam::audioTestOk},
        {RhpParam::audioTestTelsg, "MALFUNCTION", RhpParam::audioTestMalfunction},
    };
    // Key services report a number, not a word. Leading digits are read up to the first other
    // character, so "12A" gives 12 and a word without leading digits 0. The sum is kept to 16 bits
    // and the low byte is stored: "65" gives 65, while "300" gives 44.
    if (r.diagService == RhpParam::key || r.diagService == RhpParam::keytest) {
        unsigned value = 0;
        for (std::size_t i = 0; i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])); ++i) {
            value = (value * 10 + static_cast<unsigned>(word[i] - '0')) & 0xFFFFu;
        }
        r.diagResult = RhpParam::keyResult;
        r.diagDataValue = static_cast<uint8_t>(value);
        return;
    }
    // If no row fits, diagResult keeps its default noResult, and the event is still delivered.
    for (const Row& row : rows) {
        if (row.service == r.diagService && word == row.word) {
            r.diagResult = row.result;
        }
    }
}

EventPtr parseRdiagnosisSet(const std::string& params) {
    const Elements e = ATParser::parseCmd(params);
    if (e.size() != 3) {
        return syntaxError(__func__, params);
    }
    // The positions have to match RhpParam::DiagService, as the index is cast directly: "KEYTEST"
    // stands at 8, the value of keytest.
    static const char* const services[] = {
        "ECU_SELFTEST", "STATUSCTRLLINE",   "BATTERYHEALTH", "BATTERYCHARGING",
        "AUDIO_TEST",   "AUDIO_TEST_TELSG", "KEY",           "",
        "KEYTEST"};
    static const char* const dtcs[] = {"None", "0x95C111", "0x95C112", "0x95C113"};
    auto ev = event(RhpCmdEvents::DiagnosisServiceNotification);
    RhpDiagServiceResult& r = rhp(ev).getParcels().add<RhpDiagServiceResult>("RhpDiagServiceResult");
    const int32_t service = e[0].empty() ? RhpParam::noService : wordIndex(e[0], services);
    // An unlisted name gives index 9, which is the number of illumination, so it is turned into
    // noService before the cast.
    r.diagService = service < 9 ? static_cast<RhpParam::DiagService>(service) : RhpParam::noService;
    // Has to follow the line above, since readResult chooses its reading of the word by
    // r.diagService.
    readResult(r, e[1]);
    const int32_t dtc = wordIndex(e[2], dtcs);
    // An unlisted code gives index 4, which would read as dtcNotSet; it is stored as dtcNone
    // instead.
    r.dtc = dtc < 4 ? static_cast<RhpParam::DiagTroubleCode>(dtc) : RhpParam::dtcNone;
    LOG("%s", r.toString().c_str());
    return ev;
}

// The trailing "?" or "=" is part of the command text, so reading and setting the same item, as
// with AT+SILENT, are separate rows with separate functions.
std::vector<ATParser::Command> table() {
    return {
        {"AT", parseTest, false},
        {"AT+I=", parseInit, false},
        {"AT+TIME?", parseTimeRead, false},
        {"AT+LIGHT?", parseLightRead, false},
        {"AT+DAYTIME?", parseDaytimeRead, false},
        {"AT+LUM?", parseLumRead, false},
        {"AT+SILENT?", parseSilentRead, false},
        {"AT+SILENT=", parseSilentSet, false},
        {"AT+MUTE=", parseMuteSet, false},
        {"AT+PRIVACY?", parsePrivacyRead, false},
        {"AT+PRIVACY=", parsePrivacySet, false},
        {"AT+CHARGING?", parseChargingRead, false},
        {"AT+RDIA=", parseRdiaSet, false},
        {"AT+RDIAGNOSIS=", parseRdiagnosisSet, false},
        {"AT+UPDATE=", parseUpdateSet, false},
        {"AT+RCON?", parseRconRead, false},
    };
}

}  // namespace

RhpParser::RhpParser(SppIo& link) : ATParser(table(), link, std::string(), "RHP") {}

std::shared_ptr<util::Event> RhpParser::getErrEvent() {
    // The same event as for a syntax error, so the dispatcher answers both alike.
    return event(RhpCmdEvents::Error);
}
