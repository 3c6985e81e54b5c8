#pragma once

#include "ServiceBase.h"
#include "VigiluxInterface.h"

namespace tarn::vigilux {

class VigiluxServiceBase : public ServiceBase<VigiluxInterface> {
public:
    using ServiceBase::ServiceBase;
};

}  // namespace tarn::vigilux
