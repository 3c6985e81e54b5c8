/*
 * Holds the one explicit instantiation that the header's extern template declaration relies on.
 */
#include "proxies/HuAdapterProxy.h"

template class HuAdapterInterface::Stub<ProxyHelper<HuAdapterInterface, 1>>;
