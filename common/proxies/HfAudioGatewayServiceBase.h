// Service base of the hands-free gateway interface: registers every method under its wire name, so a
// server only implements the methods.
#pragma once

#include "proxies/HfAudioGatewayInterface.h"
#include "proxies/ServiceBase.h"

class HfAudioGatewayServiceBase : public ServiceBase<HfAudioGatewayInterface> {
public:
    explicit HfAudioGatewayServiceBase(tarn::armi::Acceptor& acceptor);
};
