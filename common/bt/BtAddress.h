// Bluetooth device address: six octets, octet 0 least significant and printed last.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <cereal/types/array.hpp>

#include "bluesdk/bd_addr.h"
#include "bt/BtLink.h"

namespace bt {

class BtAddress {
public:
    static const BtAddress null;

    BtAddress() = default;
    BtAddress(const std::string& text);
    BtAddress(const char* text);
    BtAddress(const BtAddress&) = default;
    // The kit's record, six bytes unchanged; a null pointer gives all zero.
    BtAddress(const _BD_ADDR& address);
    BtAddress(const _BD_ADDR* address);
    BtAddress& operator=(const BtAddress&) = default;
    BtAddress& operator=(const _BD_ADDR& address);
    virtual ~BtAddress() = default;

    void clear() { m_octets.fill(0); }

    // Parses "%x:%x:%x:%x:%x:%x" (first group = octet 5); logs and keeps the value on failure.
    bool setFromString(const char* text);
    // The parsed address, or the all-zero one; logs nothing.
    static BtAddress fromString(const std::string& text);

    std::string toString() const;  // "0A:1B:2C:3D:4E:5F"
    char* toString(char* buffer, unsigned short size) const;
    std::string toRawString() const;  // "0a1b2c3d4e5f"

    bool operator==(const BtAddress& other) const { return m_octets == other.m_octets; }
    bool operator!=(const BtAddress& other) const { return !(*this == other); }
    bool operator==(const _BD_ADDR& other) const;
    bool operator!=(const _BD_ADDR& other) const { return !(*this == other); }
    // The kit's record of this address, six bytes unchanged.
    _BD_ADDR toBdAddr() const;
    bool isZero() const { return *this == null; }
    void invert();

    // Pool addresses standing for a modem SIM: 02:5A:C3 and the identity's last six digits.
    bool setFromSimId(const std::string& simId);
    bool adddressOfSimId(const std::string& simId) const;
    bool anyAddressOfSimId() const;
    bool isTarnPoolAddress() const;

    // Binary: the six octets in stored order, no count.
    template <class Archive>
    void serialize(Archive& ar) {
        ar(m_octets);
    }

private:
    static bool parse(const char* text, std::array<uint8_t, 6>& octets);

    std::array<uint8_t, 6> m_octets{};
};

}  // namespace bt
