#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/src/ConfigXml.h"
#include "util/event/ParcelCollection.h"

// One category (or nested collection) of the configuration: named, typed values that
// load from and save to the XML files.
class ConfigCollection : public util::ParcelCollection {
public:
    static constexpr uint32_t Version = 1;

    // One property in the file: name, type text and value (read by config::ConfigReader).
    struct ItemDescriptor {
        static constexpr uint32_t Version = 1;
        std::string name;
        std::shared_ptr<util::ParcelBase> value;

        void save(cereal::XMLOutputArchive& ar, uint32_t version) const;
    };

    // The type text of a value ("Integer", ...), or nullptr for an empty or unknown value.
    static const char* typeText(const util::ParcelBase* value);

    // True when the name is in the collection, also with an empty value.
    bool hasName(const std::string& name) const;

    // Replaces (or adds) the value under the name.
    void set(const std::string& name, std::shared_ptr<util::ParcelBase> value);
    // The value under the name; nullptr when absent or empty.
    std::shared_ptr<util::ParcelBase> stored(const std::string& name) const;

    void save(cereal::XMLOutputArchive& ar, uint32_t version) const;
};

CEREAL_CLASS_VERSION(ConfigCollection, ConfigCollection::Version)
CEREAL_CLASS_VERSION(ConfigCollection::ItemDescriptor, ConfigCollection::ItemDescriptor::Version)
CEREAL_SPECIALIZE_FOR_ARCHIVE(cereal::XMLOutputArchive, ConfigCollection,
                              cereal::specialization::member_load_save)
