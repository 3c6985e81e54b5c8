/*
 * Gives configuration servers a base that takes over ServiceBase's constructors unchanged.
 */
#pragma once

#include "proxies/ConfigurationInterface.h"
#include "proxies/ServiceBase.h"

class ConfigurationServiceBase : public ServiceBase<ConfigurationInterface> {
public:
    using ServiceBase::ServiceBase;
};
