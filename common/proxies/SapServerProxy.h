#pragma once

#include "proxies/ProxyHelper.h"
#include "proxies/SapServerInterface.h"

// The stub's methods are compiled once, in SapServerProxy.cpp.
extern template class SapServerInterface::Stub<ProxyHelper<SapServerInterface, 1>>;

// Client stub of the SIM access interface; one call of each method at a time.
class SapServerProxy : public SapServerInterface::Stub<ProxyHelper<SapServerInterface, 1>> {
public:
    using Stub::Stub;
};
