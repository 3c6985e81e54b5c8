/*
 * Gives external supervisor servers a base that takes over ServiceBase's constructors unchanged.
 */
#pragma once

#include "proxies/ExternalSupervisorInterface.h"
#include "proxies/ServiceBase.h"

class ExternalSupervisorServiceBase : public ServiceBase<ExternalSupervisorInterface> {
public:
    using ServiceBase::ServiceBase;
};
