/*
 * Compiles the WLAN stub's methods into this one unit, matching the header's extern declaration.
 */
#include "proxies/WlanConfProxy.h"

template class WlanConfInterface::Stub<ProxyHelper<WlanConfInterface, 1>>;
