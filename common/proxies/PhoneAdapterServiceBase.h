// Service base of the phone adapter interface: registers every method under its wire name, so a
// server only implements the methods.
#pragma once

#include "proxies/PhoneAdapterInterface.h"
#include "proxies/ServiceBase.h"

class PhoneAdapterServiceBase : public ServiceBase<PhoneAdapterInterface> {
public:
    explicit PhoneAdapterServiceBase(tarn::armi::Acceptor& acceptor);
};
