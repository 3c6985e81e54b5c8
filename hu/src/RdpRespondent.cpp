#include "hu/src/RdpRespondent.h"

namespace {

// Size limits in bytes for the texts below, chosen by the kind of response.
constexpr std::size_t kShort = 128;
constexpr std::size_t kLong = 1024;
constexpr std::size_t kDeviceLine = 300;
// Counts characters kept of the address, not a buffer size: 23 leaves a 17-character address
// uncut.
constexpr std::size_t kSettingAddress = 23;
const char* const kOk = "\r\nOK\r\n";
// The leading line break ends the information line it is appended to. kOk lacks it and suits text
// that already ends with its own line break.
const char* const kWithOk = "\r\n\r\nOK\r\n";

// A list as "first" then ",next"... each formatted by `item`.
template <class T, class F>
std::string joined(const std::vector<T>& items, F item) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // item must return a std::string, since the separator is a plain character pointer. The
        // values 0, 4, 1, 0 become "0,4,1,0"; an empty list gives an empty text.
        text += (i == 0 ? "" : ",") + item(items[i]);
    }
    return text;
}

// The text cut as a buffer of `size` bytes would cut it.
std::string cut(const std::string& text, std::size_t size) {
    // One byte is reserved for a terminator: with size 128, a text of 127 bytes stays whole and
    // one of 128 loses its last byte.
    return text.size() < size ? text : text.substr(0, size - 1);
}

}  // namespace

uint8_t RdpRespondent::sendInstantRespOk() {
    return sendOnce(kOk);
}

uint8_t RdpRespondent::sendInstantRespError() {
    return sendOnce("\r\nERROR\r\n");
}

uint8_t RdpRespondent::sendInstantRespRerr(RdpRespRerr code) {
    // The enum value is the number on the wire: rerrNotAllowed gives "+RERR:50".
    return sendOnce(format(kShort, "\r\n+RERR:%d\r\n", static_cast<int>(code)));
}

uint8_t RdpRespondent::sendUnsolicitedRespRdpInit(const RdpInitData& init) {
    return sendOnce(format(kLong, "\r\n+I:\"%s\",\"%s\",\"%s\"\r\n\r\nOK\r\n", init.identification.c_str(),
                           init.type.c_str(), init.protocolVersion.c_str()));
}

uint8_t RdpRespondent::sendInstantRespReportSupportedCharset(const std::vector<RdpCharset>& charsets) {
    const std::string list =
        joined(charsets, [](const RdpCharset& c) { return "\"" + c.characterSet + "\""; });
    return sendOnce(cut("\r\n+CSCS: (" + list + ")\r\n\r\nOK\r\n", kLong));
}

uint8_t RdpRespondent::sendInstantRespReportIndicators(const std::vector<uint16_t>& values, bool withOk) {
    const std::string list = joined(values, [](uint16_t v) { return std::to_string(v); });
    // Without OK the line still needs its own line break, hence the two endings.
    return sendOnce(cut("\r\n+RIND: " + list + (withOk ? kWithOk : "\r\n"), kLong));
}

uint8_t RdpRespondent::sendInstantRespReportSupportedIndicators(
    const std::vector<RdpIndicatorInfo>& indicators, bool withOk) {
    const std::string list = joined(indicators, [](const RdpIndicatorInfo& i) {
        // One entry looks like ("name",(0-1)): the name in quotes, then the range from minimum to
        // maximum.
        return format(kLong, "(\"%s\",(%d-%d))", i.indicatorName, i.minValue, i.maxValue);
    });
    return sendOnce(cut("\r\n+RIND: " + list + (withOk ? kWithOk : "\r\n"), kLong));
}

uint8_t RdpRespondent::sendUnsolicitedRespIndicatorUpdate(uint16_t index, uint16_t value) {
    return sendOnce(format(kShort, "\r\n+RIEV: %d,%d\r\n", index, value));
}

uint8_t RdpRespondent::sendInstantRespReportUserDataDlStatus(
    const std::vector<std::pair<RdpParam::UserDataArea, RdpParam::UserDataDlStatus>>& states, bool withOk) {
    // Indexed by the area value, so the order must match RdpParam::UserDataArea. The quotes are
    // part of the entries.
    static const char* const areas[] = {"\"calllists\"", "\"phonebook\"", "\"messages\""};
    std::string text;
    for (const auto& state : states) {
        const auto area = static_cast<std::size_t>(state.first);
        // Every state gets a complete line, so three areas at 0 make three +RUDL lines in a single
        // text. An area value of 3 or more leaves the name empty, as in "+RUDL:,1".
        text += std::string("\r\n+RUDL:") + (area < 3 ? areas[area] : "") + "," +
                std::to_string(state.second) + "\r\n";
    }
    if (withOk) {
        text += kOk;
    }
    return sendOnce(text);
}

uint8_t RdpRespondent::sendInstantRespReportDateTime(const util::DateTime& dt, bool withSeconds) {
    // With seconds the time has 14 digits and is followed by the UTC offset as sign, hours and
    // minutes; without them it has 12 digits and no offset.
    if (withSeconds) {
        return sendOnce(format(kShort, "\r\n+RTIM:\"%04d%02d%02d%02d%02d%02d\",\"%c%02d%02d\"\r\n\r\nOK\r\n",
                               dt.getYear(), dt.getMonth(), dt.getDay(), dt.getHour(), dt.getMin(),
                               dt.getSec(), dt.getUtcIsPositive() ? '+' : '-', dt.getUtcHourCoeff(),
                               dt.getUtcMinCoeff()));
    }
    return sendOnce(format(kShort, "\r\n+RTIM:\"%04d%02d%02d%02d%02d\"\r\n\r\nOK\r\n", dt.getYear(),
                           dt.getMonth(), dt.getDay(), dt.getHour(), dt.getMin()));
}

uint8_t RdpRespondent::sendInstantRespReportSetting(uint16_t setting, uint16_t value,
                                                    const std::string& address) {
    // An empty address removes the whole third field, comma and quotes included, so setting 3 with
    // value 1 gives "+RGET:3,1".
    const std::string third =
        address.empty() ? std::string() : ",\"" + address.substr(0, kSettingAddress) + "\"";
    return sendOnce(format(kShort, "\r\n+RGET:%u,%u%s\r\n\r\nOK\r\n", setting, value, third.c_str()));
}

// The field widths keep this below kShort: 34 characters of data, 17 of quotes and commas, 8 of
// prefix and 8 of ending make at most 67.
uint8_t RdpRespondent::sendInstantRespReportDiagInfo(const RdpDiagInfo& i) {
    return sendOnce(format(kShort, "\r\n+RDIA:\"%s\",\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"\r\n\r\nOK\r\n",
                           i.qxNo, i.hwWk, i.swWk, i.supplier, i.supplierSerial, i.manuDate));
}

uint8_t RdpRespondent::sendUnsolicitedRespDeleteInformation(DeleteInformationStatus status) {
    // Any status other than deleteFinished is reported as "failed".
    return sendOnce(format(kLong, "\r\n+RDEL:\"%s\"\r\n", status == deleteFinished ? "finished" : "failed"));
}

uint8_t RdpRespondent::sendUnsolicitedRespInquiryStatus(InquiryStatus status) {
    static const char* const texts[] = {"finished", "failed", "full"};
    const auto index = static_cast<std::size_t>(status);
    // The enum values 0 to 2 index the texts; another value yields an empty quoted text.
    return sendOnce(format(kLong, "\r\n+RINR:\"%s\"\r\n", index < 3 ? texts[index] : ""));
}

uint8_t RdpRespondent::sendUnsolicitedRespRemotelyConnectSuccess(const RdpConnStatus& status) {
    // Address and name pass through protocolSafeText because they are placed between quotes in the
    // line.
    return sendOnce(format(kLong, "\r\n+RCON:\"%s\",\"%s\",%d\r\n", protocolSafeText(status.bdAddr).c_str(),
                           protocolSafeText(status.btName).c_str(), static_cast<int>(status.connType)));
}

uint8_t RdpRespondent::sendUnsolicitedRespRemotelyConnectFailed() {
    return sendOnce("\r\n+RCON:\"failed\"\r\n");
}

uint8_t RdpRespondent::sendUnsolicitedRespRemotelyConnectMobileDisconnected() {
    return sendOnce("\r\n+RCON:\"none\"\r\n");
}

uint8_t RdpRespondent::sendUnsolicitedRespRemotelyConnectKeyMissing() {
    // Reported as an authorization result, +RAUT, and not as +RCON like the other connection
    // outcomes.
    return sendOnce("\r\n+RAUT:\"failed\"\r\n");
}

uint8_t RdpRespondent::sendUnsolicitedAuthorizationEvent(const RdpAuthData& auth) {
    const std::string address = auth.bdAddr.toString();
    const auto type = static_cast<uint8_t>(auth.autType);
    // Without a passkey the third field is left out entirely rather than sent as empty quotes.
    if (auth.passkey.empty()) {
        return sendOnce(format(kShort, "\r\n+RAUT:\"%s\",%u\r\n", address.c_str(), type));
    }
    return sendOnce(format(kShort, "\r\n+RAUT:\"%s\",%u,\"%s\"\r\n", address.c_str(), type,
                           protocolSafeText(auth.passkey).c_str()),
                    true);
}

uint8_t RdpRespondent::sendUnsolicitedRespDlRemoteDevList(const std::vector<RdpRemoteDevice>& devices) {
    uint8_t result = 0;
    for (const RdpRemoteDevice& d : devices) {
        // The results are combined bit by bit and the loop goes on whatever a send returns, so the
        // return value is non-zero if any send gave non-zero. An empty list sends just the OK.
        result |= sendOnce(format(kDeviceLine, "\r\n+RDLR:\"%s\",\"%s\",%d\r\n", d.bdAddr.toString().c_str(),
                                  protocolSafeText(d.btName).c_str(), static_cast<int>(d.status)));
    }
    return static_cast<uint8_t>(result | sendOnce(kOk));
}
