#pragma once

#include "HuAdapterInterface.h"
#include "ServiceBase.h"

class HuAdapterServiceBase : public ServiceBase<HuAdapterInterface> {
public:
    using ServiceBase::ServiceBase;
};
