#pragma once

#include "ConfigurationInterface.h"
#include "ServiceBase.h"

class ConfigurationServiceBase : public ServiceBase<ConfigurationInterface> {
public:
    using ServiceBase::ServiceBase;
};
