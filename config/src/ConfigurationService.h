#pragma once

#include "config/src/Configuration.h"
#include "proxies/ConfigurationServiceBase.h"

// optivault's server of ConfigurationInterface over the store.
class ConfigurationService : public ConfigurationServiceBase {
public:
    using Configuration = ::Configuration;

    explicit ConfigurationService(tarn::armi::Acceptor& acceptor);

    // Fills the store at start-up: the configuration file (a damaged one is kept aside, what
    // could be read of it is used) and defaults for what is missing, the variant coding, the
    // rewritten file and the predefined provider file. Returns true.
    bool initialize();
    // What a start adds to the store it read, given what reading the file found: the defaults for
    // what is missing or mistyped (unless the file was read whole) and the variant coding. Writes
    // nothing.
    void completeStore(Configuration::Stored stored);
    void setupVariantCoding();

    Configuration& configuration() { return m_configuration; }

    void remove(Category category, const std::string& name, Completion<void> done) override;
    void setInteger(Category category, const std::string& name, int32_t value,
                    Completion<void> done) override;
    void setBoolean(Category category, const std::string& name, bool value, Completion<void> done) override;
    void setString(Category category, const std::string& name, const std::string& value,
                   Completion<void> done) override;
    void setPropertyCollection(Category category, const std::string& name,
                               const util::ParcelCollection& value, Completion<void> done) override;
    void getInteger(Category category, const std::string& name,
                    Completion<std::pair<bool, int32_t>> done) override;
    void getBoolean(Category category, const std::string& name,
                    Completion<std::pair<bool, bool>> done) override;
    void getString(Category category, const std::string& name,
                   Completion<std::pair<bool, std::string>> done) override;
    void getPropertyCollection(Category category, const std::string& name,
                               Completion<std::pair<bool, util::ParcelCollection>> done) override;
    void getAllPropertyNames(Category category, const std::string& filter,
                             Completion<std::vector<std::string>> done) override;
    void getAllStrings(Category category, const std::string& filter, Completion<StringPairs> done) override;
    void getAllPropertyCollections(Category category, Completion<CollectionPairs> done) override;
    void getCategoryProperties(Category category, const std::string& pattern,
                               Completion<util::ParcelCollection> done) override;

    void onConnected(tarn::armi::Transport& t) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;
    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;

private:
    // Sets and writes the value; on a failed write the store keeps its former value and the
    // error is returned. A name or text holding a zero byte, which the file cannot hold whole, is
    // refused (EINVAL) and changes nothing.
    template <class T>
    tarn::armi::ErrorCode setValue(Category category, const std::string& name, const T& value);
    // At start: removes a value of another type than T (logged), so that it can be set again.
    template <class T>
    void dropMistyped(Category category, const std::string& name);
    // At start: the value unless the name holds one of type T.
    template <class T>
    void setDefault(Category category, const std::string& name, const T& value);
    // A damaged file, or one that could not be read, is kept aside before anything replaces it.
    void keepFileAside(Configuration::Stored stored);
    template <class T>
    std::pair<bool, T> getValue(Category category, const std::string& name, T defaultValue);
    void choosePredefinedFile();

    Configuration m_configuration;
    bool m_initializing = false;
};
