#pragma once

#include "proxies/MapServerInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in MapServerProxy.cpp.
extern template class MapServerInterface::Stub<ProxyHelper<MapServerInterface, 1>>;

// Client stub of the message interface; one call of each method at a time.
class MapServerProxy : public MapServerInterface::Stub<ProxyHelper<MapServerInterface, 1>> {
public:
    using Stub::Stub;
};
