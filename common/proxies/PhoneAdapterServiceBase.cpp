/*
 * Hands the acceptor to ServiceBase, whose constructor registers the interface's methods.
 */
#include "proxies/PhoneAdapterServiceBase.h"

PhoneAdapterServiceBase::PhoneAdapterServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {}
