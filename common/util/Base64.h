#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace util {

class Base64 {
public:
    // RFC 4648 basic alphabet with "=" padding.
    static std::string base64Encode(const std::vector<std::uint8_t>& data);
};

}  // namespace util
