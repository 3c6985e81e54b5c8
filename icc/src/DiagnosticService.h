// Status reports of the other daemons (one-way), turned into status messages to the
// vehicle-side processor.
#pragma once

#include "proxies/DiagnosticServiceBase.h"

namespace icc {
// A forward declaration is enough here because the class holds just a reference; the source file
// includes the full type.
class RpmsgProxy;
}

class DiagnosticService : public DiagnosticServiceBase {
public:
    // The proxy is kept by reference and not owned, so it must outlive this service.
    DiagnosticService(tarn::armi::Acceptor& acceptor, icc::RpmsgProxy& rpmsgProxy);

    // There is nothing to set up beyond the constructor, so this cannot fail.
    bool initialize() { return true; }

    // Handlers taking a ParcelCollection accept partial reports and test for keys; those with
    // plain parameters get a full set of values on each call.
    void updateCellularNetworkStatus(const util::ParcelCollection& status) override;
    void updateBthfStatus(const util::ParcelCollection& status) override;
    void updateBtHuStatus(bool connected, uint8_t signalLevel) override;
    void updateBtPhStatus(bool connected, uint8_t signalLevel) override;
    void updateWlanStatus(bool connected, int32_t signalLevel, uint32_t linkRate) override;
    void updateNadStatus(const util::ParcelCollection& status) override;
    void requestUserDataErase(const std::string& trigger) override;
    void enableAntennaSwitch(bool state) override;
    void bthPairingStatus(uint8_t status) override;
    void wanIpAddresses(WanConnectionType type, std::string ipv4, std::string ipv6) override;

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    // A new connection neither resets the stored status nor sends anything.
    void onConnected(tarn::armi::Transport&) override {}
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

private:
    icc::RpmsgProxy& m_rpmsgProxy;
};
