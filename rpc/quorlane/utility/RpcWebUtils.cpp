/*
 * Encodes text for HTML and converts bytes to and from Base64. The HTML encoder walks the bytes
 * once, copying or escaping ASCII and turning a multi-byte sequence into one numeric reference.
 * Both Base64 directions work on groups of 24 bits, three bytes against four characters, and treat
 * a shorter tail separately. The functions keep no state and share just the two constant tables.
 */
#include "quorlane/utility/RpcWebUtils.h"

#include <cstdint>

namespace quorlane {
namespace utility {

std::string RpcWebUtils::htmlEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<uint8_t>(text[i++]);
        if (c < 0x80) {
            switch (c) {
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '&':
                    out += "&amp;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                default:
                    out += static_cast<char>(c);
            }
            continue;
        }
        uint32_t value;
        size_t continuation;
        if (c >= 0xC0 && c <= 0xDF) {
            value = c & 0x1F;
            continuation = 1;
        } else if (c >= 0xF0) {
            value = c & 0x07;
            continuation = 3;
        } else {
            value = c & 0x0F;
            continuation = 2;
        }
        // i is already past the lead byte, so this compares the bytes left with those needed. A
        // sequence cut off at the end stops the loop before it can read past the text.
        if (text.size() - i < continuation) {
            break;
        }
        for (size_t k = 0; k < continuation; ++k) {
            // Each continuation byte adds its low six bits: C3 A4 starts with 3 and gives 3 * 64 +
            // 36 = 228.
            value = value * 64 + (static_cast<uint8_t>(text[i++]) & 0x3F);
        }
        out += "&#" + std::to_string(value) + ";";
    }
    return out;
}

// 64 characters and the terminating zero.
const char RpcWebUtils::_BASE64_ENCODE_TABLE[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character; every other byte decodes as 0.
const uint8_t RpcWebUtils::_BASE64_DECODE_TABLE[256] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  62, 0,  0,  0,  63, 52, 53, 54, 55,
    56, 57, 58, 59, 60, 61, 0,  0,  0,  0,  0,  0,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0,  0,  0,  0,  0,  0,  26, 27, 28, 29, 30, 31, 32,
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
};

std::string RpcWebUtils::base64_encode(const unsigned char* bytes, unsigned int length) {
    const char* alphabet = _BASE64_ENCODE_TABLE;
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The cast
    // keeps the + 2 from wrapping for a length near the unsigned limit.
    out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
    unsigned int i = 0;
    // i never exceeds length, so the subtraction cannot wrap, whereas i + 3 could.
    for (; length - i >= 3; i += 3) {
        uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (length - i == 1) {
        // One byte fills the first character and two bits of the second; the rest is zero. 'f'
        // (0x66) gives the values 25 and 32, "Zg".
        uint32_t n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += "=";
    }
    return out;
}

std::vector<uint8_t> RpcWebUtils::base64_decode(const std::string& text) {
    size_t length = text.size();
    // Trailing "=" ends the data; a length that is no multiple of four decodes as if padded.
    while (length > 0 && text[length - 1] == '=' && text.size() - length < 2) {
        --length;
    }
    std::vector<uint8_t> out;
    out.reserve(length / 4 * 3 + 3);
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < length; ++i) {
        // The cast keeps a byte of 0x80 or more from becoming a negative index where char is
        // signed.
        bits = (bits << 6) | _BASE64_DECODE_TABLE[static_cast<uint8_t>(text[i])];
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // A single leftover character carries six bits, too few for a byte, and is dropped.
    if (count >= 2) {
        // Moves the bits to where a full group would have them: "Zg" gives 0x660, shifted by 12 to
        // 0x660000, whose top byte is 'f'.
        bits <<= 6 * (4 - count);
        out.push_back(static_cast<uint8_t>(bits >> 16));
        if (count == 3) {
            out.push_back(static_cast<uint8_t>(bits >> 8));
        }
    }
    return out;
}

}  // namespace utility
}  // namespace quorlane
