#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "telsg/gen/ConnectivityTypes.h"
#include "telsg/gen/TelephoneSGTypes.h"
#include "util/event/ParcelCollection.h"

// Provider connection settings as the configuration service stores them: one property
// collection per setting, "ProviderConnectionSetting_<id>".
namespace providersetting {

extern const char* const kSettingPrefix;  // "ProviderConnectionSetting_"

std::string settingName(int32_t settingID);
// 6 above 1000 (predefined), else 5 (manual).
int32_t categoryForSettingID(int32_t settingID);

// The decimal number at the start of text, as std::stoi takes it (leading blanks, a sign);
// nothing when there is none or it does not fit.
std::optional<int32_t> leadingNumber(const std::string& text);
// The number after the n-th "_" of a property name (n = 1 or 2).
std::optional<int32_t> numberAfterUnderscore(const std::string& name, int n);

// Reads a stored setting; false (record unchanged) when a mandatory key is missing or a key
// holds another value type. Logs why.
bool fillSetting(const std::string& name, const util::ParcelCollection& collection,
                 communication::telephoneSG::TelSGProviderConnectionSetting& setting);

// The collection of a new empty manual setting.
util::ParcelCollection emptyManualSetting(int32_t settingID);

// The collection that replaces a manual setting; the name of the first missing mandatory
// field when one is missing.
std::optional<std::string> buildSetting(
    int32_t settingID, const communication::telephoneSG::TelSGProviderConnectionSetting& setting,
    util::ParcelCollection& collection);

// Replaces (or adds) one text key.
void setText(util::ParcelCollection& collection, const std::string& key, const std::string& text);

// True when one comma-separated piece of the home network identity names mcc and mnc; a
// malformed piece matches nothing.
bool homeNetworkMatches(const std::string& piece, uint16_t mcc, uint16_t mnc);

// The connectivity form of a setting, every field marked set.
communication::connectivity::ProviderConnectionSetting toConnectivity(
    const communication::telephoneSG::TelSGProviderConnectionSetting& setting);

}  // namespace providersetting
