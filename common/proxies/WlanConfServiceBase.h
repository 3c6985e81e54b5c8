#pragma once

#include "ServiceBase.h"
#include "WlanConfInterface.h"

class WlanConfServiceBase : public ServiceBase<WlanConfInterface> {
public:
    explicit WlanConfServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
        registerAll<WlanConfServiceBase>();
    }

    template <class F>
    static void forEachMethod(F&& f) {
        f("setConnectionParameters", &WlanConfInterface::setConnectionParameters);
        f("setNetworkParameters", &WlanConfInterface::setNetworkParameters);
    }
};
