#pragma once

#include "proxies/PhoneAudioInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in PhoneAudioProxy.cpp.
extern template class PhoneAudioInterface::Stub<ProxyHelper<PhoneAudioInterface, 1>>;

// Client stub of the phone audio interface; one call of each method at a time.
class PhoneAudioProxy : public PhoneAudioInterface::Stub<ProxyHelper<PhoneAudioInterface, 1>> {
public:
    using Stub::Stub;
};
