/*
 * Converts six-octet Bluetooth addresses to and from text, the kit's record and a form derived
 * from a SIM identity. Octets are kept least significant first, as in the kit's record, so those
 * copies are plain memcpy while text runs from octet 5 down to octet 0. Both text readers share
 * parse() and differ only on failure: one logs and keeps the old value, the other silently gives
 * zero.
 */
#include "bt/BtAddress.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "debug/OSW_debug.h"

namespace bt {

const BtAddress BtAddress::null;

BtAddress::BtAddress(const std::string& text) : BtAddress(text.c_str()) {}

// The result is not needed: m_octets starts as zero, so unreadable text gives the all-zero address
// and a log entry.
BtAddress::BtAddress(const char* text) {
    setFromString(text);
}

BtAddress::BtAddress(const _BD_ADDR& address) {
    *this = address;
}

BtAddress::BtAddress(const _BD_ADDR* address) {
    if (address != nullptr) {
        *this = *address;
    }
}

BtAddress& BtAddress::operator=(const _BD_ADDR& address) {
    std::memcpy(m_octets.data(), address.addr, m_octets.size());
    return *this;
}

bool BtAddress::operator==(const _BD_ADDR& other) const {
    return std::memcmp(m_octets.data(), other.addr, m_octets.size()) == 0;
}

_BD_ADDR BtAddress::toBdAddr() const {
    _BD_ADDR out;
    std::memcpy(out.addr, m_octets.data(), m_octets.size());
    return out;
}

// Writes to octets only after all six groups were read, so a failure leaves the caller's value
// whole. Text after the sixth group is ignored.
bool BtAddress::parse(const char* text, std::array<uint8_t, 6>& octets) {
    unsigned int groups[6] = {};
    if (text == nullptr || std::sscanf(text, "%x:%x:%x:%x:%x:%x", &groups[0], &groups[1], &groups[2],
                                       &groups[3], &groups[4], &groups[5]) != 6) {
        return false;
    }
    for (size_t i = 0; i < 6; ++i) {
        // The first group is the most significant and goes to octets[5]. Only the low eight bits
        // are kept, so 100 (hex) becomes 00.
        octets[5 - i] = static_cast<uint8_t>(groups[i]);
    }
    return true;
}

bool BtAddress::setFromString(const char* text) {
    if (!parse(text, m_octets)) {
        OSW_ERROR("can't convert string: %s", text != nullptr ? text : "(null)");
        return false;
    }
    return true;
}

BtAddress BtAddress::fromString(const std::string& text) {
    BtAddress address;
    if (!parse(text.c_str(), address.m_octets)) {
        address.clear();
    }
    return address;
}

std::string BtAddress::toString() const {
    // Six pairs and five colons make 17 characters, plus the terminator.
    char text[18];
    toString(text, sizeof(text));
    return text;
}

char* BtAddress::toString(char* buffer, unsigned short size) const {
    if (buffer == nullptr || size == 0) {
        return buffer;
    }
    // snprintf cuts the text to size - 1 characters and still terminates it, so the loop below
    // always finds its end.
    std::snprintf(buffer, size, "%02x:%02x:%02x:%02x:%02x:%02x", m_octets[5], m_octets[4], m_octets[3],
                  m_octets[2], m_octets[1], m_octets[0]);
    for (char* c = buffer; *c != '\0'; ++c) {
        *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    }
    return buffer;
}

std::string BtAddress::toRawString() const {
    char text[13];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x", m_octets[5], m_octets[4], m_octets[3],
                  m_octets[2], m_octets[1], m_octets[0]);
    return text;
}

void BtAddress::invert() {
    std::reverse(m_octets.begin(), m_octets.end());
}

// Takes the last six characters and checks them all before writing, so a refused identity changes
// nothing.
bool BtAddress::setFromSimId(const std::string& simId) {
    if (simId.size() < 6) {
        return false;
    }
    const char* digits = simId.c_str() + simId.size() - 6;
    for (int i = 0; i < 6; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return false;
        }
    }
    // Packs two decimal digits into one octet, one per half: '9' and '7' give 0x97. Identity
    // digits 975318 thus print as 02:5A:C3:97:53:18.
    auto pair = [digits](int i) {
        return static_cast<uint8_t>(((digits[i] - '0') << 4) | (digits[i + 1] - '0'));
    };
    m_octets = {pair(4), pair(2), pair(0), 0xC3, 0x5A, 0x02};
    return true;
}

// A refused identity leaves pool at zero, so only the all-zero address matches it.
bool BtAddress::adddressOfSimId(const std::string& simId) const {
    BtAddress pool;
    pool.setFromSimId(simId);
    return pool == *this;
}

bool BtAddress::anyAddressOfSimId() const {
    return adddressOfSimId("000000");
}

// Octet 5 is not compared, so 7F:5A:C3:00:00:01 counts as well.
bool BtAddress::isTarnPoolAddress() const {
    return m_octets[4] == 0x5A && m_octets[3] == 0xC3;
}

}  // namespace bt
