#pragma once

#include <string>

namespace util {

// Checks of the WLAN access point's credentials, as wpa_supplicant accepts them. Each
// returns nullptr when the value is valid, else a short reason for the error answer.

// 1 to 32 bytes, no NUL.
const char* wlanSsidProblem(const std::string& ssid);
// 8 to 63 printable ASCII characters (a passphrase) or 64 hex digits (the key itself).
const char* wlanPskProblem(const std::string& psk);
// Six groups of two hex digits separated by ':' and nothing else.
const char* wlanMacProblem(const std::string& mac);

}  // namespace util
