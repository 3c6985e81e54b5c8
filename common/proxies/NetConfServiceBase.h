#pragma once

#include "NetConfInterface.h"
#include "ServiceBase.h"

class NetConfServiceBase : public ServiceBase<NetConfInterface> {
public:
    using ServiceBase::ServiceBase;
};
