/*
 * Provides the compiled stub code that PbapServerProxy.h declares as extern.
 */
#include "proxies/PbapServerProxy.h"

template class PbapServerInterface::Stub<ProxyHelper<PbapServerInterface, 1>>;
