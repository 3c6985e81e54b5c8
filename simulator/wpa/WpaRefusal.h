#pragma once

// The values that wpa_supplicant 2.10 refuses in the control commands lumidor sends.

#include <string>

namespace wpasim {

// True when wpa_supplicant answers "FAIL" to the command (read as a C string) for its
// value: "SET_NETWORK <id> ssid" with more than 32 bytes, "SET_NETWORK <id> psk" with a
// key that is neither 8-63 characters between quotes nor 64 hex digits, "BSSID <id>"
// with a text that does not begin with six groups of two hex digits separated by ':'.
bool wpaRefuses(const std::string& command);

}  // namespace wpasim
