#pragma once

#include "proxies/ConfigurationInterface.h"
#include "proxies/ProxyHelper.h"

// Up to eight calls of a method outstanding.
class ConfigurationProxy : public ConfigurationInterface::Stub<ProxyHelper<ConfigurationInterface, 8>> {
public:
    using Stub::Stub;
};
