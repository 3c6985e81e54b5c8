/*
 * Supplies the server-side base for NetConfInterface, keeping ServiceBase's constructors.
 */
#pragma once

#include "proxies/NetConfInterface.h"
#include "proxies/ServiceBase.h"

class NetConfServiceBase : public ServiceBase<NetConfInterface> {
public:
    using ServiceBase::ServiceBase;
};
