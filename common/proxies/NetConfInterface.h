#pragma once

#include <cstdint>
#include <string>

#include "SocketPaths.h"
#include "tarn/armi/Completion.h"

// The network configuration service (lumidor): addresses of the modem's data interface.
class NetConfInterface {
public:
    static constexpr const char* interfaceName = "NetConfInterface";
    static constexpr const char* socketPath = proxies::kNetConfSocketPath;

    enum NetProtocolType : int32_t { IPv4 = 0, IPv6 = 1 };

    virtual void setUp(NetProtocolType type, const std::string& ip, const std::string& mask,
                       const std::string& gateway, const std::string& ptp,
                       tarn::armi::Completion<int> done) = 0;
    virtual void shutDown(NetProtocolType type, tarn::armi::Completion<> done) = 0;
    virtual ~NetConfInterface() = default;
};
