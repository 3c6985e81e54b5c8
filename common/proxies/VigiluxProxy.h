#pragma once

#include "proxies/ProxyHelper.h"
#include "proxies/VigiluxInterface.h"

namespace tarn::vigilux {

// The stub's methods are compiled once, in VigiluxProxy.cpp (in each framework flavour).
extern template class VigiluxInterface::Stub<ProxyHelper<VigiluxInterface, 1>>;

// Client stub of the supervisor; one call per method at a time.
class VigiluxProxy : public VigiluxInterface::Stub<ProxyHelper<VigiluxInterface, 1>> {
public:
    using Stub::Stub;
};

}  // namespace tarn::vigilux
