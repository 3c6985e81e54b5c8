// Service base of the SIM access interface: registers every method under its wire name, so a
// server only implements the methods.
#pragma once

#include "proxies/SapServerInterface.h"
#include "proxies/ServiceBase.h"

class SapServerServiceBase : public ServiceBase<SapServerInterface> {
public:
    explicit SapServerServiceBase(tarn::armi::Acceptor& acceptor);
};
