/*
 * Converts text between UTF-8, 16-bit units and hex digits, and shortens UTF-8 by characters. The
 * conversions stop at a zero or at the first input they cannot use and keep what they have
 * produced so far.
 */
#include "util/TextConversion.h"

namespace util {

std::u16string utf8ToUcs2(std::string_view text) {
    std::u16string units;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto lead = static_cast<unsigned char>(text[pos]);
        std::size_t length;
        char16_t unit;
        if (lead == 0) {
            break;
        } else if (lead < 0x80) {
            length = 1;
            unit = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            unit = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            unit = lead & 0x0F;
        } else {
            // A stray continuation byte or the lead of a four-byte sequence, whose character would
            // not fit one unit, ends the conversion.
            break;
        }
        if (length > text.size() - pos) {
            break;
        }
        for (std::size_t i = 1; i < length; ++i) {
            // Each following byte adds six bits: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 =
            // 0xE9. Continuation bytes are masked, not checked.
            unit = static_cast<char16_t>((unit << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F));
        }
        units += unit;
        pos += length;
    }
    return units;
}

std::string toHexString(const std::u16string& units) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(units.size() * 4);
    for (char16_t unit : units) {
        // Highest digit first and always four, so 0x00E9 gives "00E9".
        for (int shift = 12; shift >= 0; shift -= 4) {
            text += digits[(unit >> shift) & 0xF];
        }
    }
    return text;
}

void utf8ToGoepUniType(std::uint16_t* out, std::size_t size, const std::string& text) {
    if (out == nullptr || size == 0) {
        return;
    }
    std::size_t count = 0;
    for (; count < text.size() && count < size - 1; ++count) {
        // Each byte, not each character, fills the high half of one unit: 'A' becomes 0x4100, and
        // a two-byte character takes two units. size counts units, the last being kept for the
        // terminator.
        out[count] = static_cast<std::uint16_t>(static_cast<unsigned char>(text[count]) << 8);
    }
    out[count] = 0;
}

void goepUniTypeToUtf8(const std::uint16_t* in, std::size_t size, std::string& out) {
    if (in == nullptr || size < 2) {
        return;
    }
    for (std::size_t i = 0; i < size - 1 && in[i] != 0; ++i) {
        // Appends to out without clearing it, and ignores the low half of the unit.
        out += static_cast<char>(in[i] >> 8);
    }
}

std::string cutUtf8(const std::string& text, std::size_t chars) {
    std::size_t end = 0;
    std::size_t seen = 0;
    while (end < text.size()) {
        const auto byte = static_cast<unsigned char>(text[end]);
        // Only bytes that begin a character are counted. With "aéb" and chars 2, 'b' is the third
        // start, so the cut falls at byte 3 and é stays whole.
        if ((byte & 0xC0) != 0x80 && seen++ == chars) {
            break;  // character chars + 1 starts here
        }
        ++end;
    }
    return text.substr(0, end);
}

}  // namespace util
