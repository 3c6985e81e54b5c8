#pragma once

#include "proxies/NadAdapterInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in NadAdapterProxy.cpp (in each framework flavour).
extern template class NadAdapterInterface::Stub<ProxyHelper<NadAdapterInterface, 8>>;

// Up to eight calls of a method outstanding.
class NadAdapterProxy : public NadAdapterInterface::Stub<ProxyHelper<NadAdapterInterface, 8>> {
public:
    using Stub::Stub;
};
