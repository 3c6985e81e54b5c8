#pragma once

// The cereal set-up of the message format. Include this (or Serialization.h)
// instead of cereal's headers in code that builds or reads messages.
//
// Wire rules beyond cereal's defaults, for the binary archives:
// - long and unsigned long travel as 32 bits (also inside vectors and arrays);
//   64-bit values are declared long long / unsigned long long (int64_t and
//   uint64_t are long here). Sizes of strings and containers stay 64-bit.
// - std::error_code (and boost::system::error_code) travels as its 32-bit value and is read back in the
// system category.
// - bool travels as one byte, 0 or 1; any other byte is refused as undecodable.
// - Messages are read only through tarn::armi::BoundedInputArchive: a length or count
//   larger than the bytes left is refused before anything is allocated.

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/array.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/tuple.hpp>
#include <cereal/types/utility.hpp>
#include <cereal/types/vector.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include "tarn/armi/BoundedInputArchive.h"
#ifdef TARN_ARMI_BOOST
#include <boost/system/error_code.hpp>
#endif

static_assert(std::is_same<cereal::size_type, unsigned long long>::value,
              "cereal must be built with CEREAL_SIZE_TYPE=unsigned long long (set by the tarn_armi target)");

namespace tarn::armi::detail {

template <class T>
struct IsWireLong
    : std::integral_constant<bool, std::is_same<T, long>::value || std::is_same<T, unsigned long>::value> {};

// The 32-bit type that carries a long or an unsigned long.
template <class T>
using WireLongType = std::conditional_t<std::is_signed<T>::value, int32_t, uint32_t>;

}  // namespace tarn::armi::detail

namespace cereal {

namespace tarn_detail {

template <class T>
inline void saveWireLong(BinaryOutputArchive& ar, T value) {
    using Wire = tarn::armi::detail::WireLongType<T>;
    if (value < static_cast<T>(std::numeric_limits<Wire>::min()) ||
        value > static_cast<T>(std::numeric_limits<Wire>::max())) {
        throw Exception("long value out of the 32-bit wire range");
    }
    ar(static_cast<Wire>(value));
}

template <class T>
inline void loadWireLong(::tarn::armi::BoundedInputArchive& ar, T& value) {
    tarn::armi::detail::WireLongType<T> wire{};
    ar(wire);
    value = wire;
}

// Refuses a count whose elements of the given width cannot fit in the bytes left.
inline std::size_t checkedCount(::tarn::armi::BoundedInputArchive& ar, size_type count, std::size_t width) {
    if (count > ar.bytesLeft() / width) {
        throw Exception("Count " + std::to_string(count) + " exceeds the " + std::to_string(ar.bytesLeft()) +
                        " bytes left");
    }
    return static_cast<std::size_t>(count);
}

}  // namespace tarn_detail

// Plain overloads: they win over cereal's template for arithmetic types.
inline void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, long const& value) {
    tarn_detail::saveWireLong(ar, value);
}
inline void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, unsigned long const& value) {
    tarn_detail::saveWireLong(ar, value);
}
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar, long& value) {
    tarn_detail::loadWireLong(ar, value);
}
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar, unsigned long& value) {
    tarn_detail::loadWireLong(ar, value);
}

// A bool is the byte 0 or 1: written from its truth value, read only from those two bytes.
inline void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, bool const& value) {
    const uint8_t byte = value ? 1 : 0;
    ar(binary_data(&byte, 1));
}
// Arrays keep cereal's own writer: without this they would convert to the bool above.
template <class T, std::size_t N>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, T const (&array)[N]) = delete;
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar, bool& value) {
    uint8_t byte = 0;
    ar.loadBinary(&byte, 1);
    if (byte > 1) {
        throw Exception("bool byte " + std::to_string(byte) + " is neither 0 nor 1");
    }
    value = byte == 1;
}

template <class T, class A>
inline std::enable_if_t<tarn::armi::detail::IsWireLong<T>::value> CEREAL_SAVE_FUNCTION_NAME(
    BinaryOutputArchive& ar, std::vector<T, A> const& vector) {
    ar(make_size_tag(static_cast<size_type>(vector.size())));
    for (const T& v : vector) {
        ar(v);
    }
}

template <class T, class A>
inline std::enable_if_t<tarn::armi::detail::IsWireLong<T>::value> CEREAL_LOAD_FUNCTION_NAME(
    ::tarn::armi::BoundedInputArchive& ar, std::vector<T, A>& vector) {
    size_type size = 0;
    ar(make_size_tag(size));
    vector.clear();
    vector.resize(tarn_detail::checkedCount(ar, size, 4));
    for (T& v : vector) {
        ar(v);
    }
}

template <class T, std::size_t N>
inline std::enable_if_t<tarn::armi::detail::IsWireLong<T>::value> CEREAL_SAVE_FUNCTION_NAME(
    BinaryOutputArchive& ar, std::array<T, N> const& array) {
    for (const T& v : array) {
        ar(v);
    }
}

template <class T, std::size_t N>
inline std::enable_if_t<tarn::armi::detail::IsWireLong<T>::value> CEREAL_LOAD_FUNCTION_NAME(
    ::tarn::armi::BoundedInputArchive& ar, std::array<T, N>& array) {
    for (T& v : array) {
        ar(v);
    }
}

// The receiver takes the low 32 bits of a string length.
template <class CharT, class Traits, class Alloc>
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar,
                                      std::basic_string<CharT, Traits, Alloc>& str) {
    uint64_t size = 0;
    ar.loadBinary(&size, sizeof(size));
    str.resize(tarn_detail::checkedCount(ar, static_cast<uint32_t>(size), sizeof(CharT)));
    ar.loadBinary(&str[0], static_cast<std::streamsize>(str.size() * sizeof(CharT)));
}

// Arithmetic elements (not bool, not long) as one raw block; others one by one, each
// taking at least one byte.
template <class T, class A>
inline std::enable_if_t<!tarn::armi::detail::IsWireLong<T>::value && !std::is_same<T, bool>::value>
CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar, std::vector<T, A>& vector) {
    size_type size = 0;
    ar(make_size_tag(size));
    vector.clear();
    if constexpr (std::is_arithmetic<T>::value) {
        vector.resize(tarn_detail::checkedCount(ar, size, sizeof(T)));
        ar.loadBinary(vector.data(), static_cast<std::streamsize>(vector.size() * sizeof(T)));
    } else {
        for (size_type i = 0; i < size; ++i) {
            vector.emplace_back();
            ar(vector.back());
        }
    }
}

template <class A>
inline void CEREAL_LOAD_FUNCTION_NAME(::tarn::armi::BoundedInputArchive& ar, std::vector<bool, A>& vector) {
    size_type size = 0;
    ar(make_size_tag(size));
    vector.clear();
    for (size_type i = 0; i < size; ++i) {
        bool value = false;
        ar(value);
        vector.push_back(value);
    }
}

template <class Archive>
inline void CEREAL_SAVE_FUNCTION_NAME(Archive& ar, std::error_code const& ec) {
    ar(static_cast<int32_t>(ec.value()));
}

template <class Archive>
inline void CEREAL_LOAD_FUNCTION_NAME(Archive& ar, std::error_code& ec) {
    int32_t value = 0;
    ar(value);
    ec = std::error_code(value, std::system_category());
}

#ifdef TARN_ARMI_BOOST
// The Boost flavour's error code travels the same way.
template <class Archive>
inline void CEREAL_SAVE_FUNCTION_NAME(Archive& ar, boost::system::error_code const& ec) {
    ar(static_cast<int32_t>(ec.value()));
}

template <class Archive>
inline void CEREAL_LOAD_FUNCTION_NAME(Archive& ar, boost::system::error_code& ec) {
    int32_t value = 0;
    ar(value);
    ec = boost::system::error_code(value, boost::system::system_category());
}
#endif

}  // namespace cereal
