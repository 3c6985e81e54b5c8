#pragma once

#include "DiagnosticInterface.h"
#include "ServiceBase.h"

class DiagnosticServiceBase : public ServiceBase<DiagnosticInterface> {
public:
    explicit DiagnosticServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
        registerAll<DiagnosticServiceBase>();
    }

    template <class F>
    static void forEachMethod(F&& f) {
        using I = DiagnosticInterface;
        f("updateCellularNetworkStatus", &I::updateCellularNetworkStatus);
        f("updateBthfStatus", &I::updateBthfStatus);
        f("updateBtHuStatus", &I::updateBtHuStatus);
        f("updateBtPhStatus", &I::updateBtPhStatus);
        f("updateWlanStatus", &I::updateWlanStatus);
        f("updateNadStatus", &I::updateNadStatus);
        f("requestUserDataErase", &I::requestUserDataErase);
        f("enableAntennaSwitch", &I::enableAntennaSwitch);
        f("bthPairingStatus", &I::bthPairingStatus);
        f("wanIpAddresses", &I::wanIpAddresses);
    }
};
