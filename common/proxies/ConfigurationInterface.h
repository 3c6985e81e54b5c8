/*
 * Declares the calls through which clients read, write and remove named properties, addressed by
 * category and name. The method list is a macro that the class below hands to TARN_ARMI_INTERFACE.
 * The proxy and the service base both build on that class, so an edit here reaches both ends. A
 * result comes back through the completion, which is the last parameter of every method.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/event/ParcelCollection.h"

// Each entry pairs a method name with a parenthesised parameter list; the parentheses keep commas
// such as the one inside std::pair<bool, int32_t> from splitting the macro argument. The flag in a
// getter's result lets a stored 0 arrive as (true, 0), while a missing name gives false. Notes
// between entries need the block form, since a line comment would run on through the backslashes
// and swallow the entries below.
#define TARN_CONFIGURATION_METHODS(M)                                                                      \
    M(remove, (Category category, const std::string& name, Completion<void> done))                         \
    M(setInteger, (Category category, const std::string& name, int32_t value, Completion<void> done))      \
    M(setBoolean, (Category category, const std::string& name, bool value, Completion<void> done))         \
    M(setString,                                                                                           \
      (Category category, const std::string& name, const std::string& value, Completion<void> done))       \
    M(setPropertyCollection, (Category category, const std::string& name,                                  \
                              const util::ParcelCollection& value, Completion<void> done))                 \
    /* (found, value); (false, default) when absent or of another kind. */                                 \
    M(getInteger, (Category category, const std::string& name, Completion<std::pair<bool, int32_t>> done)) \
    M(getBoolean, (Category category, const std::string& name, Completion<std::pair<bool, bool>> done))    \
    M(getString,                                                                                           \
      (Category category, const std::string& name, Completion<std::pair<bool, std::string>> done))         \
    M(getPropertyCollection, (Category category, const std::string& name,                                  \
                              Completion<std::pair<bool, util::ParcelCollection>> done))                   \
    /* Names containing the filter text (an empty filter matches all). */                                  \
    M(getAllPropertyNames,                                                                                 \
      (Category category, const std::string& filter, Completion<std::vector<std::string>> done))           \
    M(getAllStrings, (Category category, const std::string& filter, Completion<StringPairs> done))         \
    M(getAllPropertyCollections, (Category category, Completion<CollectionPairs> done))                    \
    /* Properties whose names match the regular expression, under their names. */                          \
    M(getCategoryProperties,                                                                               \
      (Category category, const std::string& pattern, Completion<util::ParcelCollection> done))

// The configuration service (optivault): named properties in six categories.
class ConfigurationInterface {
public:
    static constexpr const char* interfaceName = "ConfigurationInterface";
    static constexpr const char* socketPath = proxies::kConfigurationSocketPath;

    // The numbers are explicit and the type is fixed at 4 bytes, so client and service agree on
    // them; renumbering breaks a peer built before the change. No member is 0.
    enum Category : int32_t {
        SystemConfig = 1,
        BluetoothConfig = 2,
        WlanConfig = 3,
        MobileConfig = 4,
        InternetConfig = 5,
        PredefinedInternetConfig = 6,  // read-only: changes are not saved
    };

    // R has no default here, so a method without a result must be written with Completion<void>.
    template <class R>
    using Completion = tarn::armi::Completion<R>;
    using StringPairs = std::vector<std::pair<std::string, std::string>>;
    using CollectionPairs = std::vector<std::pair<std::string, util::ParcelCollection>>;

    // The enum and the aliases must stay above this line, because the expanded parameter lists use
    // their short names.
    TARN_ARMI_INTERFACE(ConfigurationInterface, TARN_CONFIGURATION_METHODS)
};
