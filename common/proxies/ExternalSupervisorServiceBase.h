#pragma once

#include "ExternalSupervisorInterface.h"
#include "ServiceBase.h"

class ExternalSupervisorServiceBase : public ServiceBase<ExternalSupervisorInterface> {
public:
    explicit ExternalSupervisorServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
        registerAll<ExternalSupervisorServiceBase>();
    }

    template <class F>
    static void forEachMethod(F&& f) {
        f("notifySystemAlive", &ExternalSupervisorInterface::notifySystemAlive);
        f("triggerSystemReset", &ExternalSupervisorInterface::triggerSystemReset);
    }
};
