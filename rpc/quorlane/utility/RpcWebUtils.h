#pragma once

#include <string>

namespace quorlane {
namespace utility {

class RpcWebUtils {
public:
    // Escapes < > & " and writes every UTF-8 sequence as a decimal character reference.
    static std::string htmlEncode(const std::string& text);
    // Standard Base64 (RFC 4648 alphabet, "=" padding).
    static std::string base64_encode(const unsigned char* bytes, unsigned int length);
};

}  // namespace utility
}  // namespace quorlane
