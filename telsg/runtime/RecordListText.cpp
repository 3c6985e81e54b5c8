/*
 * Turns lists of records into text: four overloads hand over to vecToString, while operating modes
 * are put together here from the mode's name and its selected flag.
 */
#include "telsg/runtime/RecordListText.h"

using namespace communication::telephoneSG;

std::string toString(const std::vector<NetworkProvider>& list) {
    return vecToString(list);
}

std::string toString(const std::vector<TelSGProviderConnectionSetting>& list) {
    return vecToString(list);
}

std::string toString(const std::vector<TelSGCountryInfo>& list) {
    return vecToString(list);
}

std::string toString(const std::vector<TelSGProviderInfo>& list) {
    return vecToString(list);
}

std::string toString(const std::vector<NetworkOperatingModeInfo>& list) {
    std::string text = "{ ";
    for (const NetworkOperatingModeInfo& info : list) {
        // Text longer than the opening "{ " means an entry already stands there: an unnamed mode
        // followed by a selected LTE gives "{ ?, LTE - selected: TRUE  }".
        if (text.size() > 2) {
            text += ", ";
        }
        auto it = _NetworkOperatingModeType_VALUES_TO_NAMES.find(info.operatingMode);
        if (it == _NetworkOperatingModeType_VALUES_TO_NAMES.end()) {
            text += "?";
            continue;
        }
        text += it->second;
        text += " - selected:";
        text += info.isCurrentlySelected ? " TRUE " : " FALSE ";
    }
    return text + " }";
}
