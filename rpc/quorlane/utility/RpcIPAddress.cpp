/*
 * Parses IPv4 and IPv6 text into octets, high byte first, and builds, classifies and prints such
 * addresses. RpcIPAddress picks the family by looking for a colon and records the outcome in type,
 * which its queries test before they read ipv4 or ipv6. IPv6 text is normalised first: a dotted
 * tail becomes hexadecimal groups, then "::" is filled with zeros, so the final loop needs no rule
 * for either. A failed parse returns false and may leave the output octets partly written.
 */
#include "quorlane/utility/RpcIPAddress.h"

#include <cctype>
#include <cstdio>

#include "util/tarn_hex.h"

namespace quorlane {
namespace utility {

namespace {

// Callers pass at most 0xFFFF, so four digits and the terminator fit in text. Leading zeros are
// not written: 0x0102 gives "102".
std::string hexGroup(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

}  // namespace

bool RpcIPv4Address::fromString(const std::string& text, RpcIPv4Address& out) {
    unsigned value = 0;
    bool digit = false;
    int dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Testing after each digit keeps value from overflowing however long the text is.
            if (value > 255) {
                return false;
            }
            digit = true;
        } else if (c == '.') {
            // An empty part as in "1..2" is refused, and so is a fourth dot, which keeps the index
            // within octets.
            if (!digit || dots == 3) {
                return false;
            }
            out.octets[dots++] = static_cast<uint8_t>(value);
            value = 0;
            digit = false;
        } else {
            return false;
        }
    }
    if (!digit || dots != 3) {
        return false;
    }
    out.octets[3] = static_cast<uint8_t>(value);
    return true;
}

RpcIPv4Address RpcIPv4Address::any() {
    return RpcIPv4Address();
}

RpcIPv4Address RpcIPv4Address::broadcastAddress() {
    RpcIPv4Address a;
    for (auto& o : a.octets) {
        o = 255;
    }
    return a;
}

RpcIPv4Address RpcIPv4Address::loopback() {
    RpcIPv4Address a;
    a.octets[0] = 127;
    a.octets[3] = 1;
    return a;
}

std::string RpcIPv4Address::toString() const {
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) +
           "." + std::to_string(octets[3]);
}

bool RpcIPv6Address::replaceV4Address(std::string& text) {
    size_t dot = text.find('.');
    if (dot == std::string::npos) {
        return true;
    }
    size_t colon = text.rfind(':');
    // The first dot must come after the last colon, so a dotted part is accepted only at the end.
    if (colon == std::string::npos || dot < colon || colon + 1 >= text.size()) {
        return false;
    }
    RpcIPv4Address v4;
    if (!RpcIPv4Address::fromString(text.substr(colon + 1), v4)) {
        return false;
    }
    text = text.substr(0, colon + 1) + hexGroup((v4.octets[0] << 8) | v4.octets[1]) + ":" +
           hexGroup((v4.octets[2] << 8) | v4.octets[3]);
    return true;
}

bool RpcIPv6Address::expandAddress(std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c != ':' && tarn_hex_digit(c) < 0) {
            return false;
        }
    }
    if (text.find(":::") != std::string::npos) {
        return false;
    }
    size_t gap = text.find("::");
    if (gap == std::string::npos) {
        size_t colons = 0;
        for (char c : text) {
            colons += c == ':';
        }
        // Only colons are counted here; an empty group, as after a leading colon, is refused later
        // by the digit check in fromString.
        return colons == 7;
    }
    if (text.find("::", gap + 1) != std::string::npos) {
        return false;
    }
    std::string head = text.substr(0, gap);
    std::string tail = text.substr(gap + 2);
    auto groups = [](const std::string& part) {
        if (part.empty()) {
            return 0;
        }
        int n = 1;
        for (char c : part) {
            n += c == ':';
        }
        return n;
    };
    int explicitGroups = groups(head) + groups(tail);
    // The "::" must stand for at least one group, so eight written groups leave no room for it.
    if (explicitGroups >= 8) {
        return false;
    }
    std::string zeros;
    // "fe80::1" has two written groups, so six zeros are added: "fe80:0:0:0:0:0:0:1".
    for (int i = 0; i < 8 - explicitGroups; ++i) {
        zeros += i == 0 ? "0" : ":0";
    }
    text = head + (head.empty() ? "" : ":") + zeros + (tail.empty() ? "" : ":") + tail;
    return true;
}

bool RpcIPv6Address::fromString(std::string text, RpcIPv6Address& out) {
    // The order matters: expandAddress refuses dots and counts groups, so the dotted part must be
    // replaced first.
    if (!replaceV4Address(text) || !expandAddress(text)) {
        return false;
    }
    unsigned value = 0;
    bool digit = false;
    int colons = 0;
    for (char c : text) {
        int h = tarn_hex_digit(c);
        if (h >= 0) {
            value = value * 16 + static_cast<unsigned>(h);
            if (value > 0xFFFF) {
                return false;
            }
            digit = true;
        } else if (c == ':') {
            if (!digit || colons == 7) {
                return false;
            }
            out.octets[2 * colons] = static_cast<uint8_t>(value >> 8);
            out.octets[2 * colons + 1] = static_cast<uint8_t>(value);
            ++colons;
            value = 0;
            digit = false;
        } else {
            return false;
        }
    }
    if (!digit || colons != 7) {
        return false;
    }
    out.octets[14] = static_cast<uint8_t>(value >> 8);
    out.octets[15] = static_cast<uint8_t>(value);
    return true;
}

RpcIPv6Address RpcIPv6Address::any() {
    return RpcIPv6Address();
}

RpcIPv6Address RpcIPv6Address::loopback() {
    RpcIPv6Address a;
    a.octets[15] = 1;
    return a;
}

bool RpcIPv6Address::isLoopbackAddress() const {
    for (int i = 0; i < 15; ++i) {
        if (octets[i] != 0) {
            return false;
        }
    }
    return octets[15] == 1;
}

// Writes all eight groups and never shortens zeros to "::", so loopback prints as
// "0:0:0:0:0:0:0:1".
std::string RpcIPv6Address::toString() const {
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) {
            text += ":";
        }
        text += hexGroup((octets[2 * i] << 8) | octets[2 * i + 1]);
    }
    return text;
}

RpcIPAddress::RpcIPAddress(const std::string& text) {
    // The returned bool can be dropped because type records whether parsing worked, and isValid()
    // reads it.
    fromString(text, *this);
}

RpcIPAddress::RpcIPAddress(const char* text) {
    // A null pointer is taken as empty text, which the IPv4 parser refuses, so type stays
    // kInvalid.
    fromString(text != nullptr ? std::string(text) : std::string(), *this);
}

bool RpcIPAddress::fromString(const std::string& text, RpcIPAddress& out) {
    bool ok;
    if (text.find(':') == std::string::npos) {
        ok = RpcIPv4Address::fromString(text, out.ipv4);
        out.type = ok ? kIPv4 : kInvalid;
    } else {
        ok = RpcIPv6Address::fromString(text, out.ipv6);
        out.type = ok ? kIPv6 : kInvalid;
    }
    return ok;
}

RpcIPAddress RpcIPAddress::any() {
    RpcIPAddress a;
    // The octets are zero by default, so setting type is enough to make 0.0.0.0.
    a.type = kIPv4;
    return a;
}

RpcIPAddress RpcIPAddress::IPv6_any() {
    RpcIPAddress a;
    a.type = kIPv6;
    return a;
}

bool RpcIPAddress::isLoopbackAddress() const {
    if (type == kIPv4) {
        return ipv4.octets[0] == 127 && ipv4.octets[1] == 0 && ipv4.octets[2] == 0 && ipv4.octets[3] == 1;
    }
    return type == kIPv6 && ipv6.isLoopbackAddress();
}

bool RpcIPAddress::isMulticastAddress() const {
    if (type == kIPv4) {
        // The top four bits must be 1110, which covers first octets 224 to 239.
        return (ipv4.octets[0] & 0xF0) == 0xE0;
    }
    return type == kIPv6 && ipv6.octets[0] == 0xFF;
}

std::string RpcIPAddress::toString() const {
    if (type == kIPv4) {
        return ipv4.toString();
    }
    if (type == kIPv6) {
        return ipv6.toString();
    }
    return std::string();
}

}  // namespace utility
}  // namespace quorlane
