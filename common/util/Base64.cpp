/*
 * Encodes bytes as Base64 text: whole groups of three bytes first, then one padded group for the
 * one or two bytes left over.
 */
#include "util/Base64.h"

namespace util {

std::string Base64::base64Encode(const std::vector<std::uint8_t>& data) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        text += alphabet[group & 0x3F];
    }
    std::size_t rest = data.size() - i;
    if (rest > 0) {
        // The absent low bytes count as zero: "f" (0x66) becomes 0x660000, whose indexes 25 and 32
        // give "Zg" before the padding.
        std::uint32_t group = data[i] << 16;
        if (rest == 2) {
            group |= data[i + 1] << 8;
        }
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}

}  // namespace util
