/*
 * Converts between BD_ADDR and BtAddress through hexadecimal text.
 */
#include "BtKitAddress.h"

#include <cstdio>

namespace bt {

std::string addressText(const BD_ADDR& address) {
    char text[18];
    bdaddr_ntoa(&address, text);
    return text;
}

BtAddress toBtAddress(const BD_ADDR& address) {
    return BtAddress::fromString(addressText(address));
}

BD_ADDR toBdAddr(const BtAddress& address) {
    BD_ADDR out{};
    const std::string raw = address.toRawString();  // octet 5 first
    // Unless raw has 12 digits, the result stays all zero. The first two digits are octet 5, so
    // they go to addr[5].
    for (int i = 0; i < 6 && raw.size() == 12; ++i) {
        unsigned value = 0;
        std::sscanf(raw.c_str() + 2 * i, "%2x", &value);
        out.addr[5 - i] = static_cast<uint8_t>(value);
    }
    return out;
}

}  // namespace bt
