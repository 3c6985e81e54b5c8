#include "HfAudioGatewayProxy.h"

template class HfAudioGatewayInterface::Stub<ProxyHelper<HfAudioGatewayInterface, 1>>;
