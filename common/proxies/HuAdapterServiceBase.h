/*
 * Gives head-unit adapter servers a base that takes over ServiceBase's constructors unchanged.
 */
#pragma once

#include "proxies/HuAdapterInterface.h"
#include "proxies/ServiceBase.h"

class HuAdapterServiceBase : public ServiceBase<HuAdapterInterface> {
public:
    using ServiceBase::ServiceBase;
};
