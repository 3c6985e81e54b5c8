#pragma once

#include "proxies/NetConfInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in NetConfProxy.cpp (in each framework flavour).
extern template class NetConfInterface::Stub<ProxyHelper<NetConfInterface, 4>>;

// Up to four calls of a method outstanding.
class NetConfProxy : public NetConfInterface::Stub<ProxyHelper<NetConfInterface, 4>> {
public:
    using Stub::Stub;
};
