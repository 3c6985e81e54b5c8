#pragma once

#include "ExternalSupervisorInterface.h"
#include "ServiceBase.h"

class ExternalSupervisorServiceBase : public ServiceBase<ExternalSupervisorInterface> {
public:
    using ServiceBase::ServiceBase;
};
