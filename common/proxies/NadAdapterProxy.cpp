/*
 * Holds the single explicit instantiation that the header's extern template relies on.
 */
#include "proxies/NadAdapterProxy.h"

template class NadAdapterInterface::Stub<ProxyHelper<NadAdapterInterface, 8>>;
