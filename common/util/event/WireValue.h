// Wire forms of values that need care: `long` and `unsigned long` travel as 32 bits
// whatever their width on the host, in every archive. Every other value travels as
// itself (a bool through the archive's own 0-or-1 rule, WireTypes.h).
#pragma once

#include <cstdint>
#include <type_traits>

#include <cereal/cereal.hpp>

namespace util {

template <class T>
class Int32Wire {
public:
    using Wire = std::conditional_t<std::is_signed<T>::value, int32_t, uint32_t>;

    explicit Int32Wire(T& value) : m_value(value) {}

    template <class Archive>
    void save(Archive& ar) const {
        Wire wire = static_cast<Wire>(m_value);
        ar(wire);
    }

    template <class Archive>
    void load(Archive& ar) {
        Wire wire = 0;
        ar(wire);
        m_value = static_cast<T>(wire);
    }

private:
    T& m_value;
};

template <class T>
constexpr bool isLongInteger =
    std::is_same<std::remove_cv_t<T>, long>::value || std::is_same<std::remove_cv_t<T>, unsigned long>::value;

// What to hand to an archive for a value: the value itself, or its wire form.
template <class T>
decltype(auto) wireValue(T& value) {
    if constexpr (isLongInteger<T>) {
        return Int32Wire<T>(value);
    } else {
        return (value);
    }
}

}  // namespace util
