/*
 * Gives servers of NadAdapterInterface their base class, inheriting ServiceBase's constructors
 * unchanged.
 */
#pragma once

#include "proxies/NadAdapterInterface.h"
#include "proxies/ServiceBase.h"

class NadAdapterServiceBase : public ServiceBase<NadAdapterInterface> {
public:
    using ServiceBase::ServiceBase;
};
