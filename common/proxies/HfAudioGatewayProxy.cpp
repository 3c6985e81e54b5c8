/*
 * Holds the one explicit instantiation that the header's extern template declaration relies on.
 */
#include "proxies/HfAudioGatewayProxy.h"

template class HfAudioGatewayInterface::Stub<ProxyHelper<HfAudioGatewayInterface, 1>>;
