/*
 * Each check looks at the length before the characters and returns a string literal, so the reason
 * outlives the checked value and nobody frees it.
 */
#include "util/WlanCredentials.h"

#include <algorithm>
#include <cctype>

namespace util {

namespace {

bool hexDigit(char c) {
    // Without the cast a byte above 0x7F could reach isxdigit as a negative int, which is
    // undefined.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

const char* wlanSsidProblem(const std::string& ssid) {
    if (ssid.empty() || ssid.size() > 32) {
        return "SSID not 1-32 bytes";
    }
    if (ssid.find('\0') != std::string::npos) {
        return "SSID holds a NUL";
    }
    return nullptr;
}

const char* wlanPskProblem(const std::string& psk) {
    // Length 64 is decided here alone: 64 times 'g' is printable yet refused.
    if (psk.size() == 64) {
        return std::all_of(psk.begin(), psk.end(), hexDigit) ? nullptr : "64-character key not hex digits";
    }
    if (psk.size() < 8 || psk.size() > 63) {
        return "key neither 8-63 printable characters nor 64 hex digits";
    }
    bool printable = std::all_of(psk.begin(), psk.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    return printable ? nullptr : "key holds a character that is not printable";
}

const char* wlanMacProblem(const std::string& mac) {
    static const char* const kProblem = "MAC address not six groups of two hex digits";
    if (mac.size() != 17) {
        return kProblem;
    }
    for (std::size_t i = 0; i < mac.size(); ++i) {
        // Indexes 2, 5, 8, 11 and 14 must hold ':', the other twelve a hex digit.
        bool ok = (i % 3 == 2) ? mac[i] == ':' : hexDigit(mac[i]);
        if (!ok) {
            return kProblem;
        }
    }
    return nullptr;
}

}  // namespace util
