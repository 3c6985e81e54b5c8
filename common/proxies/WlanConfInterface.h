/*
 * Declares two calls that set the WLAN connection and network parameters, plus the codes of the
 * link events. Both calls answer with an error code alone, so success carries no further detail.
 */
#pragma once

#include <cstdint>
#include <string>

#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"

#define TARN_WLAN_CONF_METHODS(M)                                                         \
    M(setConnectionParameters,                                                            \
      (Mode mode, const std::string& ssid, const std::string& psk, Encryption encryption, \
       const std::string& mac, tarn::armi::Completion<> done))                            \
    M(setNetworkParameters,                                                               \
      (const std::string& ip, const std::string& netmask, tarn::armi::Completion<> done))

// The WLAN service (lumidor): connection and network parameters; link events.
class WlanConfInterface {
public:
    static constexpr const char* interfaceName = "WlanConfInterface";
    static constexpr const char* socketPath = proxies::kWlanConfSocketPath;

    // The int32_t base fixes the size at four bytes, and the values travel on the wire, so they
    // must not be renumbered.
    enum Mode : int32_t { Station = 0, AccessPoint = 1 };
    enum Encryption : int32_t { WPA2 = 0, WAPI = 1 };
    // Broadcast as a 4-byte code; receivers pass other codes through.
    enum Event : int32_t { Connected = 1, Disconnected = 2 };

    // Follows the enums because the table uses Mode and Encryption unqualified.
    TARN_ARMI_INTERFACE(WlanConfInterface, TARN_WLAN_CONF_METHODS)
};
