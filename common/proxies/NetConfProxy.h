#pragma once

#include "proxies/NetConfInterface.h"
#include "proxies/ProxyHelper.h"

// Up to four calls of a method outstanding.
class NetConfProxy : public NetConfInterface::Stub<ProxyHelper<NetConfInterface, 4>> {
public:
    using Stub::Stub;
};
