/*
 * Provides the one compiled copy of the network configuration client stub.
 */
#include "proxies/NetConfProxy.h"

template class NetConfInterface::Stub<ProxyHelper<NetConfInterface, 4>>;
