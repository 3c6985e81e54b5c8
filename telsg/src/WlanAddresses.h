// The WLAN side's addresses: the unit's server and the WCC peer's default. With
// TARN_WLAN_LOOPBACK=1 (a run on a PC without a network namespace) both are 127.0.0.1.
#pragma once

#include <cstdint>

namespace telsg {

constexpr uint16_t kWlanPort = 12651;

const char* wlanServerAddress();
const char* wccDefaultHost();

}  // namespace telsg
