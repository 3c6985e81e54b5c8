/*
 * Compiles the phone audio stub's methods into this one unit, matching the header's extern
 * declaration.
 */
#include "proxies/PhoneAudioProxy.h"

template class PhoneAudioInterface::Stub<ProxyHelper<PhoneAudioInterface, 1>>;
