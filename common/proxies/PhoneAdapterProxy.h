#pragma once

#include "proxies/PhoneAdapterInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in PhoneAdapterProxy.cpp.
extern template class PhoneAdapterInterface::Stub<ProxyHelper<PhoneAdapterInterface, 8>>;

// Client stub of the phone adapter interface; up to eight calls of a method pending.
class PhoneAdapterProxy : public PhoneAdapterInterface::Stub<ProxyHelper<PhoneAdapterInterface, 8>> {
public:
    using Stub::Stub;
};
