#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// One 16-bit unit per character of 1 to 3 UTF-8 bytes (followers not validated); stops at a zero
// byte, at a byte that starts no such sequence, or at a sequence cut by the end of the input.
std::u16string utf8ToUcs2(std::string_view text);

// The first `chars` characters of the text (a character starts at each byte that is not a UTF-8
// follower), so that a cut never splits a character.
std::string cutUtf8(const std::string& text, std::size_t chars);

// Each unit as "%04X", concatenated.
std::string toHexString(const std::u16string& units);

// Each byte of the text as one unit (byte << 8), at most size - 1 units, then a zero unit.
void utf8ToGoepUniType(std::uint16_t* out, std::size_t size, const std::string& text);

// Appends unit >> 8 for each unit before a zero unit, at most size - 1 units.
void goepUniTypeToUtf8(const std::uint16_t* in, std::size_t size, std::string& out);

}  // namespace util
