#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlane {
namespace utility {

// FNV-1a 32-bit hash of a name: the function id of a method or event.
constexpr uint32_t fnv1a32(const char* text, size_t length) {
    uint32_t hash = 0x811C9DC5u;
    for (size_t i = 0; i < length; ++i) {
        hash ^= static_cast<uint8_t>(text[i]);
        hash *= 0x01000193u;
    }
    return hash;
}

template <size_t N>
constexpr uint32_t fnv1a32(const char (&text)[N]) {
    return fnv1a32(text, N - 1);
}

}  // namespace utility
}  // namespace quorlane
