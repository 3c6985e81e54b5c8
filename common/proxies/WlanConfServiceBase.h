/*
 * Names the WLAN service base; the inherited constructor registers the methods.
 */
#pragma once

#include "proxies/ServiceBase.h"
#include "proxies/WlanConfInterface.h"

class WlanConfServiceBase : public ServiceBase<WlanConfInterface> {
public:
    using ServiceBase::ServiceBase;
};
