/*
 * Converts provider connection sets from one XML tree into property nodes of another. convertGpcs
 * first walks the input and collects countries, providers and settings in memory, with
 * readConnectionSet checking and filling one setting at a time; unusable entries are logged and
 * skipped. Only then does it append to the output, countries first, then providers, then settings.
 * Settings refer to their provider by a number given out during the walk, so later sorting does
 * not break the link.
 */
#include "tools/provforge/GpcsConversion.h"

#include <algorithm>
#include <map>

#include "debug/OSW_debug.h"
#include "tools/provforge/CountryTable.h"

namespace {

// A missing child gives an empty string, not null, because pugixml returns a null node whose value
// is empty. With several children of the name, the first counts.
const char* textOf(const pugi::xml_node& node, const char* name) {
    return node.child(name).child_value();
}

// An empty list gives an empty string, and an empty first entry leaves no leading comma.
std::string joinIdentities(const std::vector<std::string>& list) {
    std::string joined;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0 && !joined.empty()) {
            joined += ',';
        }
        joined += list[i];
    }
    return joined;
}

// Whether the text is a number of min to max decimal digits and nothing else.
bool isDigits(const std::string& text, size_t min, size_t max) {
    // Both bounds are inclusive: with 2 and 3, "01" passes while "1", "1234" and "2a" fail.
    return text.size() >= min && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The texts of the node's children of this name when the first is non-empty, each of min to max
// digits: any other (an empty one, or "02,310260", which would offer another country's network as
// a home network) is dropped with a warning.
std::vector<std::string> digitTexts(const pugi::xml_node& node, const char* name, size_t min, size_t max,
                                    const ProviderData& provider) {
    std::vector<std::string> texts;
    // A missing or empty first child ends the search without a warning.
    if (!hasNonEmptyChild(node, name)) {
        return texts;
    }
    for (pugi::xml_node child : node.children(name)) {
        std::string text = child.child_value();
        if (!isDigits(text, min, max)) {
            OSW_ERROR("warning: %s '%s' for provider %s in %s is not %zu or %zu digits, skipping", name,
                      text.c_str(), provider.providerName.c_str(), provider.countryId.c_str(), min, max);
            continue;
        }
        texts.push_back(text);
    }
    return texts;
}

// Fills `setting` from one connection set; false when the set is skipped.
bool readConnectionSet(const pugi::xml_node& set, const ProviderData& provider, const IsoCodeTriple& country,
                       const std::vector<std::string>& codes, ProviderConnectionSetting& setting) {
    // Stops at the first missing field, so a set lacking several of them logs just one. The caller
    // discards a partly filled setting on false.
    for (const char* required : {"ConnectionSetName", "AccessPointName", "PhoneSystem"}) {
        if (!checkRequiredChild(set, required, provider)) {
            return false;
        }
    }
    setting.providerName = provider.providerName;
    setting.connectionSetName = textOf(set, "ConnectionSetName");
    setting.accessPointName = textOf(set, "AccessPointName");
    setting.phoneSystem = textOf(set, "PhoneSystem");
    // Only this one name is translated; other systems pass through unchanged.
    if (setting.phoneSystem == "GSM") {
        setting.phoneSystem = "GSM_UMTS";
    }
    if (checkRequiredChild(set, "AutoDNS", provider)) {
        setting.autoDNS = textOf(set, "AutoDNS");
    } else {
        OSW_ERROR("warning: assume AutoDNS=true");
        setting.autoDNS = "true";
    }
    // Just the exact text "6" selects IPv6; a missing, empty or different value means IPv4.
    bool ipv6 = hasNonEmptyChild(set, "PDP") && std::string(textOf(set, "PDP")) == "6";
    setting.pdpType = ipv6 ? "IP_V6" : "IP_V4";
    const std::pair<const char*, std::string*> optional[] = {
        {"DialString", &setting.dialString},
        {"UserID", &setting.userID},
        {"Password", &setting.password},
        {"PrimaryDNSServerAddress", &setting.primaryDNSServerAddress},
        {"SecondaryDNSServerAddress", &setting.secondaryDNSServerAddress},
    };
    // Fields without text stay empty, which later tells appendProviderConnectionSetting to leave
    // them out.
    for (const auto& [name, field] : optional) {
        if (hasNonEmptyChild(set, name)) {
            *field = textOf(set, name);
        }
    }
    // With no server address there is nothing to configure by hand, so this overrides even an
    // explicit "false". One address of the two is enough to keep the set's own value.
    if (setting.primaryDNSServerAddress.empty() && setting.secondaryDNSServerAddress.empty()) {
        setting.autoDNS = "true";
    }
    // A single country code is combined with each network code of the subset: 262 and "01" give
    // "26201". The codes stay text so that leading zeros survive.
    if (country.mcc > 0) {
        if (codes.empty()) {
            OSW_ERROR("missing MobileNetworkCode for provider %s in %s", provider.providerName.c_str(),
                      provider.countryId.c_str());
            return false;
        }
        for (const std::string& code : codes) {
            setting.homeNetworkIdentity.push_back(std::to_string(country.mcc) + code);
        }
    } else if (country.mcc == kMccSeveral) {
        // With several country codes the prefix cannot be derived, so the set must bring complete
        // identities of five or six digits. An empty result does not reject the set.
        setting.homeNetworkIdentity = digitTexts(set, "HomeNetworkIdentity", 5, 6, provider);
    } else if (country.mcc == kMccNone) {
        OSW_ERROR("Country %s has no MCC code!", provider.countryId.c_str());
        return false;
    } else {
        // Reached by zero and by negative values other than the two named constants.
        OSW_ERROR("Invalid mcc code for country %s in ISO conversion table!", provider.countryId.c_str());
        return false;
    }
    setting.providerId = provider.providerId;
    return true;
}

}  // namespace

// Looks at the first child of the name only. An element that holds nothing but other elements
// counts as empty, since child_value returns text.
bool hasNonEmptyChild(const pugi::xml_node& node, const char* name) {
    pugi::xml_node child = node.child(name);
    return child && child.child_value()[0] != '\0';
}

// Missing and empty are the same to the caller; the difference shows only in the warning.
bool checkRequiredChild(const pugi::xml_node& node, const char* name, const ProviderData& provider) {
    if (hasNonEmptyChild(node, name)) {
        return true;
    }
    if (!node.child(name)) {
        OSW_ERROR("warning: %s missing for provider %s in %s", name, provider.providerName.c_str(),
                  provider.countryId.c_str());
    } else {
        OSW_ERROR("warning: %s empty for provider %s in %s", name, provider.providerName.c_str(),
                  provider.countryId.c_str());
    }
    return false;
}

void appendPropertyNode(pugi::xml_node& parent, const char* name, const char* type, const char* value) {
    pugi::xml_node property = parent.append_child("Property");
    property.append_child("name").text().set(name);
    property.append_child("type").text().set(type);
    property.append_child("value").text().set(value);
}

void appendProperty(pugi::xml_node& node, const std::string& name, const std::string& value) {
    appendPropertyNode(node, name.c_str(), "String", value.c_str());
}

// The number is stored as decimal text, and the type node tells a reader how to take it.
void appendProperty(pugi::xml_node& node, const std::string& name, const int32_t& value) {
    appendPropertyNode(node, name.c_str(), "Integer", std::to_string(value).c_str());
}

// Writes one setting as a nested collection. The number serves both as the suffix of the property
// name and as settingID, so the two agree.
void appendProviderConnectionSetting(pugi::xml_node& node, int number,
                                     const ProviderConnectionSetting& setting) {
    pugi::xml_node property = node.append_child("Property");
    property.append_child("name").text().set(("ProviderConnectionSetting_" + std::to_string(number)).c_str());
    property.append_child("type").text().set("PropertyCollection");
    pugi::xml_node collection = property.append_child("value");
    appendProperty(collection, "settingID", int32_t{number});
    appendProperty(collection, "settingFormatVersion", int32_t{1});
    appendProperty(collection, "providerID", setting.providerId);
    appendProperty(collection, "providerName", setting.providerName);
    appendProperty(collection, "connectionSetName", setting.connectionSetName);
    appendProperty(collection, "accessPointName", setting.accessPointName);
    appendProperty(collection, "phoneSystem", setting.phoneSystem);
    appendProperty(collection, "autoDNS", setting.autoDNS);
    appendProperty(collection, "pdpType", setting.pdpType);
    // Counts the nine properties appended unconditionally above. Adding or removing one there
    // means changing this number too.
    int count = 9;
    const std::pair<const char*, const std::string*> optional[] = {
        {"dialString", &setting.dialString},
        {"userID", &setting.userID},
        {"password", &setting.password},
        {"primaryDNSServerAddress", &setting.primaryDNSServerAddress},
        {"secondaryDNSServerAddress", &setting.secondaryDNSServerAddress},
    };
    for (const auto& [key, value] : optional) {
        if (!value->empty()) {
            appendProperty(collection, key, *value);
            ++count;
        }
    }
    // Written even when the list is empty, so it is counted without a condition.
    appendProperty(collection, "homeNetworkIdentity", joinIdentities(setting.homeNetworkIdentity));
    ++count;
    // The count leaves itself out. Example: a setting with only user name and password as optional
    // fields gives 9 + 2 + 1 = 12.
    collection.append_child("PropertyCount").text().set(std::to_string(count).c_str());
}

// Returns the number of top-level properties appended, or -1 when either tree lacks its expected
// node. Both nodes are looked up before anything is appended, so a -1 leaves the output unchanged.
int convertGpcs(pugi::xml_document const& input, pugi::xml_document& output) {
    pugi::xml_node list =
        input.select_node("/gpcs:GPCS/GPCSData/GPCSData.GlobalProviderConnectionSubSets").node();
    if (!list) {
        OSW_ERROR("GlobalProviderConnectionSubSets not found");
        return -1;
    }
    pugi::xml_node config = output.select_node("/TelSG/TelSG_Configuration/PredefinedInternetConfig").node();
    if (!config) {
        OSW_ERROR("PredefinedInternetConfig not found in output tree");
        return -1;
    }
    // Keyed by numeric code, which also fixes the order of the country properties in the output.
    std::map<std::string, std::string> countries;
    std::vector<ProviderData> providers;
    std::vector<ProviderConnectionSetting> settings;
    int32_t nextProviderId = 1;

    for (pugi::xml_node subset : list.children("GlobalProviderConnectionSubSet")) {
        std::string numeric = textOf(subset, "CountrySetting");
        auto entry = isoConversionTable.find(numeric);
        if (entry == isoConversionTable.end()) {
            OSW_ERROR("warning: country %s not found in ISO 3166-1 conversion table, skipping",
                      numeric.c_str());
            continue;
        }
        if (!hasNonEmptyChild(subset, "SubSetName")) {
            OSW_ERROR("warning: SubSetName missing or empty in GlobalProviderConnectionSubSet, skipping");
            continue;
        }
        const IsoCodeTriple& country = entry->second;
        // The number is provisional: it is used up only when a set is accepted, so a rejected
        // provider leaves no gap.
        ProviderData provider{nextProviderId, country.alpha3, textOf(subset, "SubSetName")};
        // Compares with accepted providers only; a subset whose sets were all rejected does not
        // block a later one of the same name and country.
        bool duplicate = std::any_of(providers.begin(), providers.end(), [&](const ProviderData& p) {
            return p.countryId == provider.countryId && p.providerName == provider.providerName;
        });
        if (duplicate) {
            OSW_ERROR("warning: duplicate provider subset for %s in %s, skipping",
                      provider.providerName.c_str(), provider.countryId.c_str());
            continue;
        }
        // Read once per subset, because its connection sets share the network codes.
        std::vector<std::string> codes = digitTexts(subset, "MobileNetworkCode", 2, 3, provider);
        // Entered before it is known whether a set will be accepted; countries left without a
        // provider are filtered out when writing.
        countries[numeric] = country.alpha3;

        bool accepted = false;
        for (pugi::xml_node sets : subset.children("GlobalProviderConnectionSets")) {
            for (pugi::xml_node set : sets.children("GlobalProviderConnectionSet")) {
                ProviderConnectionSetting setting;
                if (readConnectionSet(set, provider, country, codes, setting)) {
                    settings.push_back(std::move(setting));
                    accepted = true;
                }
            }
        }
        // One usable set is enough to keep the provider.
        if (accepted) {
            providers.push_back(provider);
            ++nextProviderId;
        }
    }

    // Sorts by name, while the numbers still follow the input: "Zeta" (1) and "Alpha" (2) come out
    // as Alpha 2, Zeta 1. Equal names from different countries keep their input order.
    std::stable_sort(providers.begin(), providers.end(), [](const ProviderData& a, const ProviderData& b) {
        return a.providerName < b.providerName;
    });

    int appended = 0;
    for (const auto& [numeric, alpha3] : countries) {
        // A plain reference, because C++17 lambdas cannot capture a structured binding.
        const std::string& code = alpha3;
        bool used = std::any_of(providers.begin(), providers.end(),
                                [&code](const ProviderData& p) { return p.countryId == code; });
        if (used) {
            // The key came from a successful find in this same table, so at() does not throw.
            appendProperty(config, "Country_" + alpha3, isoConversionTable.at(numeric).countryName);
            ++appended;
        }
    }
    for (const ProviderData& p : providers) {
        appendProperty(config, "Provider_" + p.countryId + "_" + std::to_string(p.providerId),
                       p.providerName);
        ++appended;
    }
    // Settings keep their input order and are numbered upward from 1001, regardless of the
    // provider sorting.
    int number = 1001;
    for (const ProviderConnectionSetting& setting : settings) {
        appendProviderConnectionSetting(config, number++, setting);
        ++appended;
    }
    // Example: one country, one provider and two settings give 4; the result is 0 when no set was
    // accepted.
    return appended;
}
