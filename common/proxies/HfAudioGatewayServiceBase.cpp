/*
 * Defines the constructor out of line; it only passes the acceptor to ServiceBase.
 */
#include "proxies/HfAudioGatewayServiceBase.h"

HfAudioGatewayServiceBase::HfAudioGatewayServiceBase(tarn::armi::Acceptor& acceptor)
    : ServiceBase(acceptor) {}
