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
        if (text.size() - i < continuation) {
            break;
        }
        for (size_t k = 0; k < continuation; ++k) {
            value = value * 64 + (static_cast<uint8_t>(text[i++]) & 0x3F);
        }
        out += "&#" + std::to_string(value) + ";";
    }
    return out;
}

std::string RpcWebUtils::base64_encode(const unsigned char* bytes, unsigned int length) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    unsigned int i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (length - i == 1) {
        uint32_t n = bytes[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += "=";
    }
    return out;
}

}  // namespace utility
}  // namespace quorlane
