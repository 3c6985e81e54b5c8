// Service base of the message interface: registers every method under its wire name, so a
// server only implements the methods.
#pragma once

#include "proxies/MapServerInterface.h"
#include "proxies/ServiceBase.h"

class MapServerServiceBase : public ServiceBase<MapServerInterface> {
public:
    explicit MapServerServiceBase(tarn::armi::Acceptor& acceptor);
};
