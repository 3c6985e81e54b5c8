/*
 * Hands the acceptor to ServiceBase, whose constructor registers the interface's methods.
 */
#include "proxies/PhoneAudioServiceBase.h"

PhoneAudioServiceBase::PhoneAudioServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {}
