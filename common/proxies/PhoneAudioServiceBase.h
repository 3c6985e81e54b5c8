// Service base of the phone audio interface: registers every method under its wire name, so a
// server only implements the methods.
#pragma once

#include "proxies/PhoneAudioInterface.h"
#include "proxies/ServiceBase.h"

class PhoneAudioServiceBase : public ServiceBase<PhoneAudioInterface> {
public:
    explicit PhoneAudioServiceBase(tarn::armi::Acceptor& acceptor);
};
