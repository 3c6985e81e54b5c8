#pragma once

#include "NetConfInterface.h"
#include "ServiceBase.h"

class NetConfServiceBase : public ServiceBase<NetConfInterface> {
public:
    explicit NetConfServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
        registerAll<NetConfServiceBase>();
    }

    template <class F>
    static void forEachMethod(F&& f) {
        f("setUp", &NetConfInterface::setUp);
        f("shutDown", &NetConfInterface::shutDown);
    }
};
