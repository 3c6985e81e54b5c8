// Bag of named, typed values carried by events and by some method calls.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include "util/event/EventLink.h"
#include "util/event/Parcel.h"

namespace util {

class ParcelCollection {
public:
    using Map = std::map<std::string, std::shared_ptr<ParcelBase>>;

    ParcelCollection() = default;
    ParcelCollection(const ParcelCollection&) = default;
    ParcelCollection& operator=(const ParcelCollection&) = default;
    virtual ~ParcelCollection() = default;

    // Inserts the parcel; false (and nothing stored) when the name is present.
    bool add(const std::string& name, std::shared_ptr<ParcelBase> parcel);

    // New value-initialised parcel under a new name; throws when the name is present.
    template <class T>
    T& add(const std::string& name) {
        auto parcel = std::make_shared<ParcelObject<T>>();
        T& value = parcel->value();
        if (!m_parcels.emplace(name, std::move(parcel)).second) {
            failCreate(name);
        }
        return value;
    }

    const ParcelBase& get(const std::string& name) const;

    template <class T>
    const T& get(const std::string& name) const {
        return typed<T>(name).value();
    }

    // Modifiable form; with createIfMissing an absent name is first added.
    template <class T>
    T& get(const std::string& name, bool createIfMissing) {
        if (createIfMissing && !contains(name)) {
            return add<T>(name);
        }
        return const_cast<ParcelObject<T>&>(typed<T>(name)).value();
    }

    bool remove(const std::string& name) { return m_parcels.erase(name) > 0; }
    // True when the name holds a parcel (an empty pointer counts as absent).
    bool contains(const std::string& name) const;

    Map::const_iterator begin() const { return m_parcels.begin(); }
    Map::const_iterator end() const { return m_parcels.end(); }
    size_t size() const { return m_parcels.size(); }

    // Entry count, then name and polymorphic parcel per entry in name order.
    template <class Archive>
    void serialize(Archive& ar) {
        ar(m_parcels);
    }

private:
    template <class T>
    const ParcelObject<T>& typed(const std::string& name) const {
        const ParcelBase& base = get(name);
        auto object = dynamic_cast<const ParcelObject<T>*>(&base);
        if (object == nullptr) {
            failType(name);
        }
        return *object;
    }

    [[noreturn]] static void failCreate(const std::string& name);
    [[noreturn]] static void failType(const std::string& name);

    Map m_parcels;
};

}  // namespace util
