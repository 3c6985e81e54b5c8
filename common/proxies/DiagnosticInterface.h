/*
 * Declares status reports and a few requests that a client sends without waiting for a result. The
 * macro lists the methods, and the class hands that list to TARN_ARMI_INTERFACE, from which both
 * the proxy and the service base are derived.
 */
#pragma once

#include <cstdint>
#include <string>

#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/event/ParcelCollection.h"

// No entry takes a Completion, and that is what makes the calls one-way: a sender learns nothing
// about the outcome. A method that needs an answer would have to take one as its last parameter.
#define TARN_DIAGNOSTIC_METHODS(M)                                                \
    M(updateCellularNetworkStatus, (const util::ParcelCollection& status))        \
    M(updateBthfStatus, (const util::ParcelCollection& status))                   \
    M(updateBtHuStatus, (bool connected, uint8_t signalLevel))                    \
    M(updateBtPhStatus, (bool connected, uint8_t signalLevel))                    \
    M(updateWlanStatus, (bool connected, int32_t signalLevel, uint32_t linkRate)) \
    M(updateNadStatus, (const util::ParcelCollection& status))                    \
    M(requestUserDataErase, (const std::string& trigger))                         \
    M(enableAntennaSwitch, (bool state))                                          \
    M(bthPairingStatus, (uint8_t status))                                         \
    M(wanIpAddresses, (WanConnectionType type, std::string ipv4, std::string ipv6))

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

    // WanConnectionType must be declared above, since wanIpAddresses names it unqualified.
    TARN_ARMI_INTERFACE(DiagnosticInterface, TARN_DIAGNOSTIC_METHODS)
};
