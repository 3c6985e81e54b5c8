/*
 * Declares the records and helpers with which a provider database tree is turned into Property
 * nodes of a second tree. A caller parses the input and builds the output down to
 * PredefinedInternetConfig, then hands both to convertGpcs, which extends the output in place.
 */
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct ProviderData {
    int32_t providerId = 0;
    std::string countryId;
    std::string providerName;
};

struct ProviderConnectionSetting {
    std::string providerName;
    std::string connectionSetName;
    std::string accessPointName;
    std::string autoDNS;
    std::string dialString;
    std::string userID;
    std::string password;
    std::string pdpType;
    std::string phoneSystem;
    std::string primaryDNSServerAddress;
    std::string secondaryDNSServerAddress;
    // One entry per network identity, for example 26201 and 26202; in the converted tree they
    // appear as the single value "26201,26202".
    std::vector<std::string> homeNetworkIdentity;
    int32_t providerId = 0;
};

// Appends the properties of the providers in `input` to PredefinedInternetConfig of `output`.
// Returns the number of properties appended, or -1 when either tree lacks its list.
int convertGpcs(pugi::xml_document const& input, pugi::xml_document& output);

// The node parameters here are pugixml handles, so children appended through them land in the
// document that owns the node.
void appendPropertyNode(pugi::xml_node& parent, const char* name, const char* type, const char* value);
void appendProperty(pugi::xml_node& node, const std::string& name, const std::string& value);
void appendProperty(pugi::xml_node& node, const std::string& name, const int32_t& value);
void appendProviderConnectionSetting(pugi::xml_node& node, int number,
                                     const ProviderConnectionSetting& setting);

bool hasNonEmptyChild(const pugi::xml_node& node, const char* name);
bool checkRequiredChild(const pugi::xml_node& node, const char* name, const ProviderData& provider);
