/*
 * Converts provider connection settings between three forms: the stored property collection, the
 * TelSG record and the connectivity record. fillSetting reads a collection into a record,
 * buildSetting writes one back, and both must agree on key names and on the texts used for flags
 * and enums. toConnectivity passes a record on towards the modem side. Small parsers take ids out
 * of property names and compare network identities. Nothing is kept between calls.
 */
#include "telsg/src/ProviderSettingRecord.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "telsg/gen/TelSGEnums.h"

namespace providersetting {

namespace tsg = communication::telephoneSG;
namespace conn = communication::connectivity;

const char* const kSettingPrefix = "ProviderConnectionSetting_";

// For 1001 this gives "ProviderConnectionSetting_1001", from which numberAfterUnderscore with n =
// 1 reads the id back.
std::string settingName(int32_t settingID) {
    return kSettingPrefix + std::to_string(settingID);
}

// The border belongs to the lower group: 1000 gives 5, 1001 gives 6.
int32_t categoryForSettingID(int32_t settingID) {
    return settingID > 1000 ? 6 : 5;
}

std::optional<int32_t> leadingNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    // end stays at begin when no digits were found. The INT32 bounds matter where long has 64 bits
    // and strtol itself accepts more. "12ab" gives 12, "ab" gives nothing.
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Each round searches behind the previous hit: in "A_7_12", n = 1 reads 7 (parsing stops at the
// next underscore) and n = 2 reads 12. Fewer than n underscores give nothing.
std::optional<int32_t> numberAfterUnderscore(const std::string& name, int n) {
    std::string::size_type pos = std::string::npos;
    for (int i = 0; i < n; ++i) {
        pos = name.find('_', pos == std::string::npos ? 0 : pos + 1);
        if (pos == std::string::npos) {
            return std::nullopt;
        }
    }
    return leadingNumber(name.substr(pos + 1));
}

namespace {

// The text of key when present; throws std::logic_error for another value type.
bool readText(const util::ParcelCollection& c, const char* key, std::string& out, bool& isset) {
    if (!c.contains(key)) {
        return false;
    }
    out = c.get<std::string>(key);
    isset = true;
    return true;
}

// An unknown text costs the setting only its PDP type, not its place: it is logged and read as
// IP_V4. The comparison is exact, including case.
tsg::TelSGPDPType::type pdpFromText(const std::string& name, const std::string& text) {
    if (text == "IP_V4")
        return tsg::TelSGPDPType::IP_V4;
    if (text == "IP_V6")
        return tsg::TelSGPDPType::IP_V6;
    if (text == "IP_V4_AND_V6")
        return tsg::TelSGPDPType::IP_V4_AND_V6;
    if (text == "PPP")
        return tsg::TelSGPDPType::PPP;
    OSW_ERROR("%s item has invalid PDP type, default to IP_V4", name.c_str());
    return tsg::TelSGPDPType::IP_V4;
}

}  // namespace

bool fillSetting(const std::string& name, const util::ParcelCollection& c,
                 tsg::TelSGProviderConnectionSetting& setting) {
    for (const char* key :
         {"settingID", "phoneSystem", "providerName", "accessPointName", "autoDNS", "pdpType"}) {
        if (!c.contains(key)) {
            OSW_ERROR("%s missing mandatory property, skipped", name.c_str());
            return false;
        }
    }
    // Filled aside and copied out only at the end, so a get that throws halfway leaves the
    // caller's record as it was.
    tsg::TelSGProviderConnectionSetting s;
    try {
        s.settingsID = c.get<int32_t>("settingID");
        // Any text other than "CDMA" counts as GSM_UMTS, without a log line.
        s.phoneSystem = c.get<std::string>("phoneSystem") == "CDMA" ? tsg::TelSGPhoneSystem::CDMA
                                                                    : tsg::TelSGPhoneSystem::GSM_UMTS;
        s.providerName = c.get<std::string>("providerName");
        s.accessPointName = c.get<std::string>("accessPointName");
        s.isset.settingsID = s.isset.phoneSystem = s.isset.providerName = s.isset.accessPointName = true;
        readText(c, "dialString", s.dialString, s.isset.dialString);
        readText(c, "userID", s.userID, s.isset.userID);
        readText(c, "password", s.password, s.isset.password);
        // Stored as text, not as a bool; only exactly "true" switches it on, so "True" or "1"
        // reads as off.
        s.autoDNS = c.get<std::string>("autoDNS") == "true";
        s.isset.autoDNS = true;
        // Only logged: the setting is still accepted, with the primary address left unset.
        if (!s.autoDNS && !c.contains("primaryDNSServerAddress")) {
            OSW_debugOut(1, "%s() %s: auto DNS off but primary DNS address missing", "fillSetting",
                         name.c_str());
        }
        readText(c, "primaryDNSServerAddress", s.primaryDNSServerAddress, s.isset.primaryDNSServerAddress);
        readText(c, "secondaryDNSServerAddress", s.secondaryDNSServerAddress,
                 s.isset.secondaryDNSServerAddress);
        s.pdpType = pdpFromText(name, c.get<std::string>("pdpType"));
        s.isset.pdpType = true;
        readText(c, "connectionSetName", s.connectionSetName, s.isset.connectionSetName);
    } catch (const std::logic_error& e) {
        OSW_ERROR("%s malformed property, skipped: %s", name.c_str(), e.what());
        return false;
    }
    setting = s;
    return true;
}

void setText(util::ParcelCollection& collection, const std::string& key, const std::string& text) {
    collection.remove(key);
    collection.add<std::string>(key) = text;
}

// Carries all six keys fillSetting demands, so a new setting can be read back at once.
// settingFormatVersion is neither read by fillSetting nor written by buildSetting.
util::ParcelCollection emptyManualSetting(int32_t settingID) {
    util::ParcelCollection c;
    c.add<int32_t>("settingID") = settingID;
    c.add<int32_t>("settingFormatVersion") = 1;
    c.add<std::string>("phoneSystem") = "GSM_UMTS";
    c.add<std::string>("providerName") = "Default provider name";
    c.add<std::string>("connectionSetName") = "Default connection set name";
    c.add<std::string>("accessPointName") = "Default access point name";
    c.add<std::string>("autoDNS") = "true";
    c.add<std::string>("pdpType") = "IP_V4_AND_V6";
    return c;
}

// No value means success. On a returned field name, or when toString throws, c is left partly
// filled and must not be stored. The id comes from the parameter; s.settingsID is ignored.
std::optional<std::string> buildSetting(int32_t settingID, const tsg::TelSGProviderConnectionSetting& s,
                                        util::ParcelCollection& c) {
    // Starting empty means a key of the old content does not survive: an optional field that is
    // unset now is gone from the replacement.
    c = util::ParcelCollection();
    c.add<int32_t>("settingID") = settingID;
    if (!s.isset.phoneSystem)
        return std::string("phoneSystem");
    c.add<std::string>("phoneSystem") = ::toString(s.phoneSystem);  // throws for a value without a name
    if (!s.isset.providerName)
        return std::string("providerName");
    c.add<std::string>("providerName") = s.providerName;
    if (!s.isset.accessPointName)
        return std::string("accessPointName");
    c.add<std::string>("accessPointName") = s.accessPointName;
    if (!s.isset.autoDNS)
        return std::string("autoDNS");
    c.add<std::string>("autoDNS") = s.autoDNS ? "true" : "false";
    if (!s.isset.pdpType)
        return std::string("pdpType");
    c.add<std::string>("pdpType") = ::toString(s.pdpType);
    // The rows hold references into s, so the table must not outlive this call. A missing optional
    // field is logged and left out, never a failure.
    const struct {
        const char* key;
        bool isset;
        const std::string& value;
    } optional[] = {
        {"dialString", s.isset.dialString, s.dialString},
        {"userID", s.isset.userID, s.userID},
        {"password", s.isset.password, s.password},
        {"primaryDNSServerAddress", s.isset.primaryDNSServerAddress, s.primaryDNSServerAddress},
        {"secondaryDNSServerAddress", s.isset.secondaryDNSServerAddress, s.secondaryDNSServerAddress},
        {"connectionSetName", s.isset.connectionSetName, s.connectionSetName},
    };
    for (const auto& field : optional) {
        if (field.isset) {
            c.add<std::string>(field.key) = field.value;
        } else {
            OSW_debugOut(1, "%s() %s not set", "setProviderConnectionSetting", field.key);
        }
    }
    return std::nullopt;
}

// The first three digits are the mcc, the rest the mnc, compared as numbers: "26201" and "262001"
// both match 262 and 1. A blank after a comma makes the piece malformed.
bool homeNetworkMatches(const std::string& piece, uint16_t mcc, uint16_t mnc) {
    if (piece.size() <= 3) {
        return false;
    }
    for (char ch : piece) {
        if (ch < '0' || ch > '9') {
            return false;
        }
    }
    // Leaves at most six digits for the mnc; together with the digit check this keeps std::stoi
    // from throwing.
    if (piece.size() > 9) {
        return false;
    }
    return std::stoi(piece.substr(0, 3)) == mcc && std::stoi(piece.substr(3)) == mnc;
}

conn::ProviderConnectionSetting toConnectivity(const tsg::TelSGProviderConnectionSetting& s) {
    conn::ProviderConnectionSetting c;
    c.settingsID = s.settingsID;
    // Crosses by number, as pdpType does below, so both enums must stay numbered alike.
    c.phoneSystem = static_cast<conn::PhoneSystem::type>(s.phoneSystem);
    c.providerConnectionName = s.providerName;
    c.accessPointName = s.accessPointName;
    c.dialString = s.dialString;
    c.userID = s.userID;
    c.password = s.password;
    c.autoDNS = s.autoDNS;
    c.primaryDNSServerAddress = s.primaryDNSServerAddress;
    c.secondaryDNSServerAddress = s.secondaryDNSServerAddress;
    c.pdpType = static_cast<conn::PDPType::type>(s.pdpType);
    c.providerSubSetName = s.connectionSetName;
    auto& i = c.isset;
    // Raised even where the source field was unset, so the receiver cannot tell a missing text
    // from one that was given.
    i.settingsID = i.phoneSystem = i.providerConnectionName = i.accessPointName = i.dialString = i.userID =
        i.password = i.autoDNS = i.primaryDNSServerAddress = i.secondaryDNSServerAddress = i.pdpType =
            i.providerSubSetName = true;
    return c;
}

}  // namespace providersetting
