#pragma once

#include "ConfigurationInterface.h"
#include "ProxyHelper.h"

// Up to eight calls of a method outstanding.
class ConfigurationProxy : public ConfigurationInterface::Stub<ProxyHelper<ConfigurationInterface, 8>> {
public:
    using Stub::Stub;
};
