/*
 * Builds the protocol lines for the handset and writes them through the base class. A value is
 * turned into a complete line with CR LF at both ends, by format and, for enumerations, a word
 * list; sendText or sendOnce then writes it, and withOk adds the final OK for instant answers.
 * Text builders such as connected and silent are shared by the instant and unsolicited forms, so
 * both carry the same data line. Results are 0 for written and 1 for not written.
 */
#include "hu/src/RhpRespondent.h"

namespace {

// Buffer sizes for format, counting the terminating null: kShort leaves 127 characters for the
// line, CR LF included.
constexpr std::size_t kShort = 128;
// The +LOG: frame takes 12 characters, so 286 - 12 = 274 are left for the text.
constexpr std::size_t kLog = 287;
constexpr std::size_t kLong = 1024;
const char* const kOk = "\r\nOK\r\n";

// The word of a value in its list, or null.
template <std::size_t N>
const char* word(int32_t value, const char* const (&words)[N]) {
    // The bounds test keeps an enumerator without a word from reading past the list. With the
    // three words of silent, 2 gives "MUTE-OFF" and 3 gives null, which the callers turn into an
    // empty text.
    return value >= 0 && static_cast<std::size_t>(value) < N ? words[value] : nullptr;
}

}  // namespace

// An empty text reports 1, the same as a failed write, so the caller learns that no line went out.
uint8_t RhpRespondent::sendText(const std::string& text) {
    return text.empty() ? 1 : sendOnce(text);
}

// The argument is evaluated before this body runs, which puts the data line ahead of OK. OK is
// sent whatever became of the data line; the OR keeps an earlier failure, so 1 | 0 still returns
// 1.
uint8_t RhpRespondent::withOk(uint8_t sent) {
    return static_cast<uint8_t>(sent | sendOnce(kOk));
}

uint8_t RhpRespondent::sendInstantRespOk() {
    return sendOnce(kOk);
}

uint8_t RhpRespondent::sendInstantRespError() {
    return sendOnce("\r\n+ERROR\r\n");
}

uint8_t RhpRespondent::sendInstantRespRhpInit(const RhpInitData& init) {
    return withOk(
        sendText(format(kLong, "\r\n+I:\"%s\",\"%s\",\"%s\",\"%s\"\r\n", init.identification.c_str(),
                        init.compType.c_str(), init.protocolVersion.c_str(), init.compGen.c_str())));
}

std::string RhpRespondent::connected(const RhpConnStatus& s) {
    // The name comes from a device, so its quotes and control characters are replaced before it
    // enters the quoted field. The temporary strings behind c_str() live until format has
    // returned.
    return format(kLong, "\r\n+RCON:\"%s\",\"%s\",%d,%d,%d\r\n", s.bdAddr.toString().c_str(),
                  protocolSafeText(s.btName).c_str(), static_cast<int>(s.connType), s.sendVolume,
                  s.receivedVolume);
}

uint8_t RhpRespondent::sendUnsolicitedRespRemotelyConnected(const RhpConnStatus& status) {
    return sendText(connected(status));
}

uint8_t RhpRespondent::sendInstantRespRemotelyConnected(const RhpConnStatus& status) {
    return withOk(sendText(connected(status)));
}

// The offset is printed from a separate sign flag and two numbers: a false flag with 5 and 30
// gives -05:30. Single-digit months, days and times are padded with a zero.
std::string RhpRespondent::time(const util::DateTime& dt) {
    return format(kShort, "\r\n+TIME:\"%04d-%02d-%02d %02d:%02d:%02d %c%02d:%02d\"\r\n", dt.getYear(),
                  dt.getMonth(), dt.getDay(), dt.getHour(), dt.getMin(), dt.getSec(),
                  dt.getUtcIsPositive() ? '+' : '-', dt.getUtcHourCoeff(), dt.getUtcMinCoeff());
}

uint8_t RhpRespondent::sendUnsolicitedRespReportTime(const util::DateTime& dt) {
    return sendText(time(dt));
}

uint8_t RhpRespondent::sendInstantRespReportTime(const util::DateTime& dt) {
    return withOk(sendText(time(dt)));
}

uint8_t RhpRespondent::sendUnsolicitedRespReportIllumination(uint8_t value) {
    return sendText(format(kShort, "\r\n+LIGHT:%d\r\n", value));
}

// Reuses the unsolicited form for the data line, so the format exists once.
uint8_t RhpRespondent::sendInstantRespReportIllumination(uint8_t value) {
    return withOk(sendUnsolicitedRespReportIllumination(value));
}

uint8_t RhpRespondent::sendUnsolicitedRespReportIlluminationNightDay(uint8_t value) {
    return sendText(format(kShort, "\r\n+DAYTIME:%d\r\n", value));
}

uint8_t RhpRespondent::sendInstantRespReportIlluminationNightDay(uint8_t value) {
    return withOk(sendUnsolicitedRespReportIlluminationNightDay(value));
}

uint8_t RhpRespondent::sendUnsolicitedRespReportIlluminationFunctionBrightness(uint8_t value) {
    return sendText(format(kShort, "\r\n+LUM:%d\r\n", value));
}

uint8_t RhpRespondent::sendInstantRespReportIlluminationFunctionBrightness(uint8_t value) {
    return withOk(sendUnsolicitedRespReportIlluminationFunctionBrightness(value));
}

std::string RhpRespondent::silent(RhpParam::SilentModeStatus status) {
    // The order must match the numeric values of the enumeration, because word uses the value as
    // index.
    static const char* const words[] = {"BTH-MUTE", "CAR-MUTE", "MUTE-OFF"};
    const char* w = word(status, words);
    return w != nullptr ? format(kShort, "\r\n+SILENT:\"%s\"\r\n", w) : std::string();
}

uint8_t RhpRespondent::sendUnsolicitedRespReportSilentModeStatus(RhpParam::SilentModeStatus status) {
    return sendText(silent(status));
}

uint8_t RhpRespondent::sendInstantRespReportSilentModeStatus(RhpParam::SilentModeStatus status) {
    return withOk(sendText(silent(status)));
}

std::string RhpRespondent::privacy(RhpParam::PrivacyModeStatus status) {
    static const char* const words[] = {"PRIVACY_OFF", "PRIVACY_ON"};
    const char* w = word(status, words);
    return w != nullptr ? format(kShort, "\r\n+PRIVACY:\"%s\"\r\n", w) : std::string();
}

uint8_t RhpRespondent::sendUnsolicitedRespReportPrivacyModeStatus(RhpParam::PrivacyModeStatus status) {
    return sendText(privacy(status));
}

uint8_t RhpRespondent::sendInstantRespReportPrivacyModeStatus(RhpParam::PrivacyModeStatus status) {
    return withOk(sendText(privacy(status)));
}

std::string RhpRespondent::chargingMode(RhpParam::ChargingModeStatus status) {
    static const char* const words[] = {"CHARGING_OFF", "CHARGING_ON"};
    const char* w = word(status, words);
    return w != nullptr ? format(kShort, "\r\n+CHARGING:\"%s\"\r\n", w) : std::string();
}

uint8_t RhpRespondent::sendUnsolicitedRespReportChargingModeStatus(RhpParam::ChargingModeStatus status) {
    return sendText(chargingMode(status));
}

uint8_t RhpRespondent::sendInstantRespReportChargingModeStatus(RhpParam::ChargingModeStatus status) {
    return withOk(sendText(chargingMode(status)));
}

uint8_t RhpRespondent::sendQueryDiagInfo() {
    return sendOnce("\r\n+RDIA?\r\n");
}

uint8_t RhpRespondent::sendQueryDiagService(RhpParam::DiagService service, uint8_t value1, uint8_t value2,
                                            uint8_t value3) {
    static const char* const words[] = {
        "ECU_SELFTEST", "STATUSCTRLLINE",   "BATTERYHEALTH", "BATTERYCHARGING",
        "AUDIO_TEST",   "AUDIO_TEST_TELSG", "KEY",           "DEL_KEYTEST",
        "KEYTEST"};
    // Handled before the list lookup because illumination has no word there and is the one service
    // whose line carries the three values; for the others they are ignored.
    if (service == RhpParam::illumination) {
        return sendText(
            format(kShort, "\r\n+RDIAGNOSIS:\"ILLUMINATION\",%d,%d,%d\r\n", value1, value2, value3));
    }
    const char* w = word(service, words);
    return sendText(w != nullptr ? format(kShort, "\r\n+RDIAGNOSIS:\"%s\"\r\n", w) : std::string());
}

uint8_t RhpRespondent::sendCommandRemoteReset(RhpParam::RemoteReset reset) {
    static const char* const words[] = {"DEFAULT", "LINKKEY", "BTADDR", "ALL"};
    const char* w = word(reset, words);
    return sendText(w != nullptr ? format(kShort, "\r\n+RESET:\"%s\"\r\n", w) : std::string());
}

uint8_t RhpRespondent::sendCommandTriggerForLogging(const std::string& text) {
    return sendText(format(kLog, "\r\n+LOG: \"%s\"\r\n", text.c_str()));
}

// The command is passed as an argument, not as the format, so percent signs in it stay literal.
// The frame takes 4 of 127 characters, leaving 123 for the command.
uint8_t RhpRespondent::sendAtCommand(const std::string& text) {
    return sendText(format(kShort, "\r\n%s\r\n", text.c_str()));
}
