#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ParcelCollection.h"
#include "SocketPaths.h"
#include "tarn/armi/Completion.h"

// The configuration service (optivault): named properties in six categories.
class ConfigurationInterface {
public:
    static constexpr const char* interfaceName = "ConfigurationInterface";
    static constexpr const char* socketPath = proxies::kConfigurationSocketPath;

    enum Category : int32_t {
        SystemConfig = 1,
        BluetoothConfig = 2,
        WlanConfig = 3,
        MobileConfig = 4,
        InternetConfig = 5,
        PredefinedInternetConfig = 6,  // read-only: changes are not saved
    };

    template <class R>
    using Completion = tarn::armi::Completion<R>;
    using StringPairs = std::vector<std::pair<std::string, std::string>>;
    using CollectionPairs = std::vector<std::pair<std::string, util::ParcelCollection>>;

    virtual ~ConfigurationInterface() = default;
    virtual void remove(Category category, const std::string& name, Completion<void> done) = 0;
    virtual void setInteger(Category category, const std::string& name, int32_t value,
                            Completion<void> done) = 0;
    virtual void setBoolean(Category category, const std::string& name, bool value,
                            Completion<void> done) = 0;
    virtual void setString(Category category, const std::string& name, const std::string& value,
                           Completion<void> done) = 0;
    virtual void setPropertyCollection(Category category, const std::string& name,
                                       const util::ParcelCollection& value, Completion<void> done) = 0;
    // (found, value); (false, default) when absent or of another kind.
    virtual void getInteger(Category category, const std::string& name,
                            Completion<std::pair<bool, int32_t>> done) = 0;
    virtual void getBoolean(Category category, const std::string& name,
                            Completion<std::pair<bool, bool>> done) = 0;
    virtual void getString(Category category, const std::string& name,
                           Completion<std::pair<bool, std::string>> done) = 0;
    virtual void getPropertyCollection(Category category, const std::string& name,
                                       Completion<std::pair<bool, util::ParcelCollection>> done) = 0;
    // Names containing the filter text (an empty filter matches all).
    virtual void getAllPropertyNames(Category category, const std::string& filter,
                                     Completion<std::vector<std::string>> done) = 0;
    virtual void getAllStrings(Category category, const std::string& filter,
                               Completion<StringPairs> done) = 0;
    virtual void getAllPropertyCollections(Category category, Completion<CollectionPairs> done) = 0;
    // Properties whose names match the regular expression, under their names.
    virtual void getCategoryProperties(Category category, const std::string& pattern,
                                       Completion<util::ParcelCollection> done) = 0;
};
