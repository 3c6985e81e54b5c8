#pragma once

// Polymorphic types that exercise registration the way the event and parcel
// types do: an abstract base, a template whose only link to the base is a
// registered relation (its fields alone travel), and a record that serialises
// its base first.

#include <cstdint>
#include <string>

#include "tarn/armi/WireTypes.h"

namespace util {

class TestBase {
public:
    virtual ~TestBase() = default;
    virtual const char* kind() const = 0;
};

template <class T>
class TestObject : public TestBase {
public:
    TestObject() = default;
    explicit TestObject(T v) : value(std::move(v)) {}
    const char* kind() const override { return "object"; }
    template <class Archive>
    void serialize(Archive& ar) {
        ar(value);
    }
    T value{};
};

}  // namespace util

namespace armitest {

class Tagged : public util::TestBase {
public:
    template <class Archive>
    void serialize(Archive& ar) {
        ar(tag);
    }
    uint8_t tag = 0;
};

class Record : public Tagged {
public:
    const char* kind() const override { return "record"; }
    template <class Archive>
    void serialize(Archive& ar) {
        ar(cereal::base_class<Tagged>(this), id, text);
    }
    int32_t id = 0;
    std::string text;
};

}  // namespace armitest

CEREAL_FORCE_DYNAMIC_INIT(tarn_armi_testtypes)
