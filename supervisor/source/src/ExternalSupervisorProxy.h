#pragma once

#include "proxies/ExternalSupervisorInterface.h"
#include "proxies/ProxyHelper.h"

namespace tarn {
namespace vigilux {

// Client stub of the external supervisor; one call per method at a time.
class ExternalSupervisorProxy
    : public ExternalSupervisorInterface::Stub<ProxyHelper<ExternalSupervisorInterface, 1>> {
public:
    using Stub::Stub;
};

}  // namespace vigilux
}  // namespace tarn
