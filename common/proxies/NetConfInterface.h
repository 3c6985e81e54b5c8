/*
 * Declares the asynchronous interface for setting up and shutting down a network protocol, with
 * its name, its socket path and a method list that TARN_ARMI_INTERFACE expands.
 */
#pragma once

#include <cstdint>
#include <string>

#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"

#define TARN_NET_CONF_METHODS(M)                                                                     \
    M(setUp, (NetProtocolType type, const std::string& ip, const std::string& mask,                  \
              const std::string& gateway, const std::string& ptp, tarn::armi::Completion<int> done)) \
    M(shutDown, (NetProtocolType type, tarn::armi::Completion<> done))

// The network configuration service (lumidor): addresses of the modem's data interface.
class NetConfInterface {
public:
    static constexpr const char* interfaceName = "NetConfInterface";
    static constexpr const char* socketPath = proxies::kNetConfSocketPath;

    // Must stay above the TARN_ARMI_INTERFACE line, because the method list uses this type
    // unqualified.
    enum NetProtocolType : int32_t { IPv4 = 0, IPv6 = 1 };

    TARN_ARMI_INTERFACE(NetConfInterface, TARN_NET_CONF_METHODS)
};
