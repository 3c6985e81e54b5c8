#pragma once

#include "proxies/ConfigurationInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in ConfigurationProxy.cpp (in each framework flavour).
extern template class ConfigurationInterface::Stub<ProxyHelper<ConfigurationInterface, 8>>;

// Up to eight calls of a method outstanding.
class ConfigurationProxy : public ConfigurationInterface::Stub<ProxyHelper<ConfigurationInterface, 8>> {
public:
    using Stub::Stub;
};
