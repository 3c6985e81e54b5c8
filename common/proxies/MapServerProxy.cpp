/*
 * Holds the one explicit instantiation that the header's extern template declaration relies on.
 */
#include "proxies/MapServerProxy.h"

template class MapServerInterface::Stub<ProxyHelper<MapServerInterface, 1>>;
