#pragma once

#include <cstdint>
#include <map>
#include <string>

// Country data by ISO 3166-1 numeric code (three digits, leading zeros).
struct IsoCodeTriple {
    std::string alpha3;
    std::string countryName;
    int32_t mcc;  // the MCC, or kMccNone / kMccSeveral
};

constexpr int32_t kMccNone = -1;     // no MCC of its own: connection sets are rejected
constexpr int32_t kMccSeveral = -2;  // several MCCs: taken from the sets' HomeNetworkIdentity

extern const std::map<std::string, IsoCodeTriple> isoConversionTable;
