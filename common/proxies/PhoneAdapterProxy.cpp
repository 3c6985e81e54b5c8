/*
 * Compiles the phone adapter stub's methods into this one unit, matching the header's extern
 * declaration.
 */
#include "proxies/PhoneAdapterProxy.h"

template class PhoneAdapterInterface::Stub<ProxyHelper<PhoneAdapterInterface, 8>>;
