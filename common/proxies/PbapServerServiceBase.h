// Service base of the phonebook interface: registers every method under its wire name, so a
// server only implements the methods.
#pragma once

#include "proxies/PbapServerInterface.h"
#include "proxies/ServiceBase.h"

class PbapServerServiceBase : public ServiceBase<PbapServerInterface> {
public:
    explicit PbapServerServiceBase(tarn::armi::Acceptor& acceptor);
};
