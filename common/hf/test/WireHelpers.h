#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "tarn/armi/WireTypes.h"

namespace hftest {

// The binary bytes of a value as it travels.
template <class T>
std::string encode(const T& value) {
    std::ostringstream out;
    {
        cereal::BinaryOutputArchive ar(out);
        ar(value);
    }
    return out.str();
}

template <class T>
T decode(const std::string& bytes) {
    tarn::armi::BoundedInputArchive ar(bytes);
    T value;
    ar(value);
    return value;
}

// An event through a polymorphic pointer, as a broadcast carries it.
template <class E>
std::shared_ptr<util::Event> roundTrip(const E& event) {
    std::shared_ptr<util::Event> sent = event.clone();
    return decode<std::shared_ptr<util::Event>>(encode(sent));
}

}  // namespace hftest
