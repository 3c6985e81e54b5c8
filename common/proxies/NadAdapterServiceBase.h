#pragma once

#include "NadAdapterInterface.h"
#include "ServiceBase.h"

class NadAdapterServiceBase : public ServiceBase<NadAdapterInterface> {
public:
    using ServiceBase::ServiceBase;
};
