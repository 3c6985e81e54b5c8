#pragma once

#include "ConfigurationInterface.h"
#include "ProxyHelper.h"

class ConfigurationProxy : public ProxyHelper<ConfigurationInterface, 8> {
public:
    using ProxyHelper::ProxyHelper;

    void remove(Category category, const std::string& name, Completion<void> done) override {
        sendMethodCall("remove", std::move(done), category, name);
    }
    void setInteger(Category category, const std::string& name, int32_t value,
                    Completion<void> done) override {
        sendMethodCall("setInteger", std::move(done), category, name, value);
    }
    void setBoolean(Category category, const std::string& name, bool value, Completion<void> done) override {
        sendMethodCall("setBoolean", std::move(done), category, name, value);
    }
    void setString(Category category, const std::string& name, const std::string& value,
                   Completion<void> done) override {
        sendMethodCall("setString", std::move(done), category, name, value);
    }
    void setPropertyCollection(Category category, const std::string& name,
                               const util::ParcelCollection& value, Completion<void> done) override {
        sendMethodCall("setPropertyCollection", std::move(done), category, name, value);
    }
    void getInteger(Category category, const std::string& name,
                    Completion<std::pair<bool, int32_t>> done) override {
        sendMethodCall("getInteger", std::move(done), category, name);
    }
    void getBoolean(Category category, const std::string& name,
                    Completion<std::pair<bool, bool>> done) override {
        sendMethodCall("getBoolean", std::move(done), category, name);
    }
    void getString(Category category, const std::string& name,
                   Completion<std::pair<bool, std::string>> done) override {
        sendMethodCall("getString", std::move(done), category, name);
    }
    void getPropertyCollection(Category category, const std::string& name,
                               Completion<std::pair<bool, util::ParcelCollection>> done) override {
        sendMethodCall("getPropertyCollection", std::move(done), category, name);
    }
    void getAllPropertyNames(Category category, const std::string& filter,
                             Completion<std::vector<std::string>> done) override {
        sendMethodCall("getAllPropertyNames", std::move(done), category, filter);
    }
    void getAllStrings(Category category, const std::string& filter, Completion<StringPairs> done) override {
        sendMethodCall("getAllStrings", std::move(done), category, filter);
    }
    void getAllPropertyCollections(Category category, Completion<CollectionPairs> done) override {
        sendMethodCall("getAllPropertyCollections", std::move(done), category);
    }
    void getCategoryProperties(Category category, const std::string& pattern,
                               Completion<util::ParcelCollection> done) override {
        sendMethodCall("getCategoryProperties", std::move(done), category, pattern);
    }
};
