/*
 * Holds the one explicit instantiation that the header's extern template declaration relies on.
 */
#include "proxies/ConfigurationProxy.h"

template class ConfigurationInterface::Stub<ProxyHelper<ConfigurationInterface, 8>>;
