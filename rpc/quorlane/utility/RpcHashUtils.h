#pragma once

#include <cstdint>
#include <string>

namespace quorlane {
namespace utility {

class RpcHashUtils {
public:
    // SHA-1 digest of text, 20 bytes in standard (big-endian) order.
    static void computeSHA1Hash(std::string text, uint8_t* digest);
    // The same digest as 40 lower-case hexadecimal digits.
    static std::string computeSHA1Hash(std::string text);
};

}  // namespace utility
}  // namespace quorlane
