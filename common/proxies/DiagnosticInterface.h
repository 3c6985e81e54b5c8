#pragma once

#include <cstdint>
#include <string>

#include "ParcelCollection.h"
#include "SocketPaths.h"
#include "tarn/armi/Completion.h"

// Status reports to the vehicle-link service (wickmor). Every method is one-way.
class DiagnosticInterface {
public:
    static constexpr const char* interfaceName = "DiagnosticInterface";
    static constexpr const char* socketPath = proxies::kDiagnosticSocketPath;

    enum WanConnectionType : int32_t {
        NoWanConnection = 0,
        MobileWanConnection = 1,
        OtherWanConnection = 2,  // sent by no client; the service flags it apart
    };

    virtual ~DiagnosticInterface() = default;
    virtual void updateCellularNetworkStatus(const util::ParcelCollection& status) = 0;
    virtual void updateBthfStatus(const util::ParcelCollection& status) = 0;
    virtual void updateBtHuStatus(bool connected, uint8_t signalLevel) = 0;
    virtual void updateBtPhStatus(bool connected, uint8_t signalLevel) = 0;
    virtual void updateWlanStatus(bool connected, int32_t signalLevel, uint32_t linkRate) = 0;
    virtual void updateNadStatus(const util::ParcelCollection& status) = 0;
    virtual void requestUserDataErase(const std::string& trigger) = 0;
    virtual void enableAntennaSwitch(bool state) = 0;
    virtual void bthPairingStatus(uint8_t status) = 0;
    virtual void wanIpAddresses(WanConnectionType type, std::string ipv4, std::string ipv6) = 0;
};
