#pragma once

#include "ServiceBase.h"
#include "VigiluxInterface.h"

namespace tarn::vigilux {

class VigiluxServiceBase : public ServiceBase<VigiluxInterface> {
public:
    explicit VigiluxServiceBase(armi::Acceptor& acceptor) : ServiceBase(acceptor) {
        registerAll<VigiluxServiceBase>();
    }

    template <class F>
    static void forEachMethod(F&& f) {
        f("registerProgram", &VigiluxInterface::registerProgram);
        f("unregisterProgram", &VigiluxInterface::unregisterProgram);
        f("isProgramRegistered", &VigiluxInterface::isProgramRegistered);
        f("notifyProgramAlive", &VigiluxInterface::notifyProgramAlive);
    }
};

}  // namespace tarn::vigilux
