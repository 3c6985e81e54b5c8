#pragma once

#include "proxies/HfAudioGatewayInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in HfAudioGatewayProxy.cpp.
extern template class HfAudioGatewayInterface::Stub<ProxyHelper<HfAudioGatewayInterface, 1>>;

// Client stub of the hands-free gateway interface; one call of each method at a time.
class HfAudioGatewayProxy : public HfAudioGatewayInterface::Stub<ProxyHelper<HfAudioGatewayInterface, 1>> {
public:
    using Stub::Stub;
};
