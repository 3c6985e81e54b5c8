#pragma once

#include <cstdint>
#include <string>

namespace quorlane {
namespace utility {

class RpcIPv4Address {
public:
    static bool fromString(const std::string& text, RpcIPv4Address& out);
    static RpcIPv4Address any();
    static RpcIPv4Address broadcastAddress();
    static RpcIPv4Address loopback();
    std::string toString() const;

    uint8_t octets[4] = {0, 0, 0, 0};
};

class RpcIPv6Address {
public:
    static bool fromString(std::string text, RpcIPv6Address& out);
    // Rewrites a trailing dotted IPv4 part into two hexadecimal groups.
    static bool replaceV4Address(std::string& text);
    // Replaces "::" by the missing zero groups so that eight groups remain.
    static bool expandAddress(std::string& text);
    static RpcIPv6Address any();
    static RpcIPv6Address loopback();
    bool isLoopbackAddress() const;
    std::string toString() const;

    uint8_t octets[16] = {};
};

class RpcIPAddress {
public:
    enum { kInvalid = -1, kIPv4 = 0, kIPv6 = 1 };

    RpcIPAddress() = default;
    RpcIPAddress(const std::string& text);  // NOLINT: implicit by design
    RpcIPAddress(const char* text);         // NOLINT: implicit by design

    static bool fromString(const std::string& text, RpcIPAddress& out);
    static RpcIPAddress any();
    static RpcIPAddress IPv6_any();
    bool isLoopbackAddress() const;
    bool isMulticastAddress() const;
    bool isValid() const { return type != kInvalid; }
    std::string toString() const;

    int32_t type = kInvalid;
    RpcIPv4Address ipv4;
    RpcIPv6Address ipv6;
};

}  // namespace utility
}  // namespace quorlane
