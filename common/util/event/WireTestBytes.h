// Test helpers: build expected wire bytes and run values through the binary archive.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "tarn/armi/BoundedInputArchive.h"

namespace wiretest {

// "01 00 00 80" -> the four bytes.
inline std::string hex(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> std::hex >> value) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

inline std::string u32(uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
    return out;
}

inline std::string u64(uint64_t value) {
    return u32(static_cast<uint32_t>(value)) + u32(static_cast<uint32_t>(value >> 32));
}

// A string as the archive writes it: 64-bit length, then the characters.
inline std::string str(const std::string& text) {
    return u64(text.size()) + text;
}

// First occurrence of a type or an object: the number with the top bit set.
inline std::string first(uint32_t number) {
    return u32(number | 0x80000000u);
}

template <class T>
std::string encode(const T& value) {
    std::ostringstream out(std::ios::binary);
    {
        cereal::BinaryOutputArchive archive(out);
        archive(value);
    }
    return out.str();
}

// Decodes through the bounded archive that reads bytes from outside.
template <class T>
T decode(const std::string& bytes) {
    tarn::armi::BoundedInputArchive archive(bytes);
    T value;
    archive(value);
    return value;
}

}  // namespace wiretest
