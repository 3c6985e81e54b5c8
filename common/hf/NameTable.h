// Name tables of enumerations: value to text for log lines, and raw numbers to values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>

namespace names {

struct Entry {
    std::uint64_t value;
    const char* text;
};

template <std::size_t N>
const char* find(const Entry (&table)[N], std::uint64_t value, const char* fallback) {
    for (const Entry& entry : table) {
        if (entry.value == value) {
            return entry.text;
        }
    }
    return fallback;
}

// The raw number as the enumeration when it is one of the accepted values, else the fallback.
template <class E>
E accept(std::uint64_t raw, std::initializer_list<std::uint64_t> accepted, E fallback) {
    for (std::uint64_t value : accepted) {
        if (value == raw) {
            return static_cast<E>(raw);
        }
    }
    return fallback;
}

}  // namespace names

// Defines toString and operator<< of an enumeration from a name table (in its namespace).
#define TARN_NAMED_ENUM(Enum, table, fallback)                                    \
    const char* toString(Enum value) {                                            \
        return ::names::find(table, static_cast<std::uint64_t>(value), fallback); \
    }                                                                             \
    std::ostream& operator<<(std::ostream& out, Enum value) {                     \
        return out << toString(value);                                            \
    }
