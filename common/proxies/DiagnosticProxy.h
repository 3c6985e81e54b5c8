#pragma once

#include "DiagnosticInterface.h"
#include "ProxyHelper.h"

// Every call goes out at once and is never answered.
class DiagnosticProxy : public ProxyHelper<DiagnosticInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;

    void updateCellularNetworkStatus(const util::ParcelCollection& status) override {
        sendMethodCall("updateCellularNetworkStatus", ClosureOneWay(), status);
    }
    void updateBthfStatus(const util::ParcelCollection& status) override {
        sendMethodCall("updateBthfStatus", ClosureOneWay(), status);
    }
    void updateBtHuStatus(bool connected, uint8_t signalLevel) override {
        sendMethodCall("updateBtHuStatus", ClosureOneWay(), connected, signalLevel);
    }
    void updateBtPhStatus(bool connected, uint8_t signalLevel) override {
        sendMethodCall("updateBtPhStatus", ClosureOneWay(), connected, signalLevel);
    }
    void updateWlanStatus(bool connected, int32_t signalLevel, uint32_t linkRate) override {
        sendMethodCall("updateWlanStatus", ClosureOneWay(), connected, signalLevel, linkRate);
    }
    void updateNadStatus(const util::ParcelCollection& status) override {
        sendMethodCall("updateNadStatus", ClosureOneWay(), status);
    }
    void requestUserDataErase(const std::string& trigger) override {
        sendMethodCall("requestUserDataErase", ClosureOneWay(), trigger);
    }
    void enableAntennaSwitch(bool state) override {
        sendMethodCall("enableAntennaSwitch", ClosureOneWay(), state);
    }
    void bthPairingStatus(uint8_t status) override {
        sendMethodCall("bthPairingStatus", ClosureOneWay(), status);
    }
    void wanIpAddresses(WanConnectionType type, std::string ipv4, std::string ipv6) override {
        sendMethodCall("wanIpAddresses", ClosureOneWay(), type, ipv4, ipv6);
    }
};
