/*
 * Compiles the SIM access stub's methods into this one unit, matching the header's extern
 * declaration.
 */
#include "proxies/SapServerProxy.h"

template class SapServerInterface::Stub<ProxyHelper<SapServerInterface, 1>>;
