#pragma once

#include "proxies/NadAdapterInterface.h"
#include "proxies/ProxyHelper.h"

// Up to eight calls of a method outstanding.
class NadAdapterProxy : public NadAdapterInterface::Stub<ProxyHelper<NadAdapterInterface, 8>> {
public:
    using Stub::Stub;
};
