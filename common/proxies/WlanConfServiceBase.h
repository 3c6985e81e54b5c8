#pragma once

#include "ServiceBase.h"
#include "WlanConfInterface.h"

class WlanConfServiceBase : public ServiceBase<WlanConfInterface> {
public:
    using ServiceBase::ServiceBase;
};
