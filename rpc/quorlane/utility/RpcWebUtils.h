#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlane {
namespace utility {

class RpcWebUtils {
public:
    // Escapes < > & " and writes every UTF-8 sequence as a decimal character reference.
    static std::string htmlEncode(const std::string& text);
    // Standard Base64 (RFC 4648 alphabet, "=" padding).
    static std::string base64_encode(const unsigned char* bytes, unsigned int length);
    // Inverse of base64_encode; does not validate (a byte outside the alphabet counts as 0).
    static std::vector<uint8_t> base64_decode(const std::string& text);

    static const char _BASE64_ENCODE_TABLE[65];
    static const uint8_t _BASE64_DECODE_TABLE[256];
};

}  // namespace utility
}  // namespace quorlane
