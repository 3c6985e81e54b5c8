/*
 * Looks up and replaces typed configuration values by name and writes them as XML. The
 * collection's save() drops values without a type text and passes the rest to
 * ItemDescriptor::save(), which finds the type by trying casts in turn; a nested collection leads
 * back into the first.
 */
#include "config/src/ConfigCollection.h"

#include <vector>

#include "debug/OSW_debug.h"

namespace {

using util::ParcelObject;

// Gives null for a null value as well as for another type.
template <class T>
const T* valueAs(const util::ParcelBase* value) {
    auto object = dynamic_cast<const ParcelObject<T>*>(value);
    return object == nullptr ? nullptr : &object->value();
}

}  // namespace

// These texts are part of the file format: ConfigReader::loadProperty() compares against them, so
// a new type needs a branch there, here and in ItemDescriptor::save().
const char* ConfigCollection::typeText(const util::ParcelBase* value) {
    if (valueAs<int>(value) != nullptr) {
        return "Integer";
    }
    if (valueAs<bool>(value) != nullptr) {
        return "Boolean";
    }
    if (valueAs<std::string>(value) != nullptr) {
        return "String";
    }
    if (valueAs<ConfigCollection>(value) != nullptr) {
        return "PropertyCollection";
    }
    return nullptr;
}

bool ConfigCollection::hasName(const std::string& name) const {
    if (contains(name)) {
        return true;
    }
    // Compares names alone, so an entry whose value is null is found too.
    for (const auto& entry : *this) {
        if (entry.first == name) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<util::ParcelBase> ConfigCollection::stored(const std::string& name) const {
    for (const auto& entry : *this) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return nullptr;
}

void ConfigCollection::set(const std::string& name, std::shared_ptr<util::ParcelBase> value) {
    // add() refuses a name that is already present, so the old entry has to go first.
    ParcelCollection::remove(name);
    add(name, std::move(value));
}

void ConfigCollection::ItemDescriptor::save(cereal::XMLOutputArchive& ar, uint32_t) const {
    const util::ParcelBase* v = value.get();
    // Must not be null: the collection's save() filters such values out beforehand, and the last
    // branch below depends on that when it dereferences its cast.
    const char* type = typeText(v);
    ar(cereal::make_nvp("name", name));
    ar(cereal::make_nvp("type", std::string(type)));
    if (auto i = valueAs<int>(v)) {
        ar(cereal::make_nvp("value", *i));
    } else if (auto b = valueAs<bool>(v)) {
        ar(cereal::make_nvp("value", *b));
    } else if (auto s = valueAs<std::string>(v)) {
        ar(cereal::make_nvp("value", *s));
    } else {
        ar(cereal::make_nvp("value", *valueAs<ConfigCollection>(v)));
    }
}

void ConfigCollection::save(cereal::XMLOutputArchive& ar, uint32_t) const {
    // Values without a type text cannot be read back: they are left out of the file.
    std::vector<ItemDescriptor> items;
    for (const auto& [name, value] : *this) {
        if (typeText(value.get()) == nullptr) {
            OSW_ERROR("save: unknown property type of %s", name.c_str());
            continue;
        }
        items.push_back(ItemDescriptor{name, value});
    }
    // Counts what is written, not what is held: five entries, one of them null, give 4. The reader
    // compares this with the Property elements it finds.
    ar(cereal::make_nvp("PropertyCount", static_cast<uint64_t>(items.size())));
    for (const auto& item : items) {
        ar(cereal::make_nvp("Property", item));
    }
}
