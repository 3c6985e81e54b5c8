#pragma once

#include "proxies/PbapServerInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in PbapServerProxy.cpp.
extern template class PbapServerInterface::Stub<ProxyHelper<PbapServerInterface, 1>>;

// Client stub of the phonebook interface; one call of each method at a time.
class PbapServerProxy : public PbapServerInterface::Stub<ProxyHelper<PbapServerInterface, 1>> {
public:
    using Stub::Stub;
};
