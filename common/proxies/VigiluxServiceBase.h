/*
 * Names the service base of the supervisor interface; the inherited constructor registers its
 * methods.
 */
#pragma once

#include "proxies/ServiceBase.h"
#include "proxies/VigiluxInterface.h"

namespace tarn::vigilux {

class VigiluxServiceBase : public ServiceBase<VigiluxInterface> {
public:
    using ServiceBase::ServiceBase;
};

}  // namespace tarn::vigilux
