// Typed values of a parcel collection.
#pragma once

#include <utility>

#include "util/event/WireValue.h"

namespace util {

class ParcelBase {
public:
    ParcelBase() = default;
    ParcelBase(const ParcelBase&) = default;
    ParcelBase& operator=(const ParcelBase&) = default;
    virtual ~ParcelBase() = default;

    // Only makes the class abstract.
    virtual void forceAbstract() = 0;
};

template <class T>
class ParcelObject : public ParcelBase {
public:
    ParcelObject() : m_value() {}
    explicit ParcelObject(T value) : m_value(std::move(value)) {}

    void forceAbstract() override {}

    T& value() { return m_value; }
    const T& value() const { return m_value; }

    // The value alone; no base-class data.
    template <class Archive>
    void serialize(Archive& ar) {
        ar(wireValue(m_value));
    }

private:
    T m_value;
};

}  // namespace util
