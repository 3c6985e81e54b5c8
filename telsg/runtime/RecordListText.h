#pragma once

#include <string>
#include <vector>

#include "telsg/gen/TelephoneSGTypes.h"

// "{ a, b }" from the elements' own text forms; "{  }" for an empty list.
template <class T>
std::string vecToString(const std::vector<T>& list) {
    std::string text = "{ ";
    for (const T& element : list) {
        if (text.size() > 2) {
            text += ", ";
        }
        text += element.toString();
    }
    return text + " }";
}

std::string toString(const std::vector<communication::telephoneSG::NetworkProvider>& list);
std::string toString(const std::vector<communication::telephoneSG::TelSGProviderConnectionSetting>& list);
std::string toString(const std::vector<communication::telephoneSG::TelSGCountryInfo>& list);
std::string toString(const std::vector<communication::telephoneSG::TelSGProviderInfo>& list);
// "{ GSM - selected: FALSE , LTE - selected: TRUE  }"; "?" for a mode without a name.
std::string toString(const std::vector<communication::telephoneSG::NetworkOperatingModeInfo>& list);
