/*
 * Hands the acceptor to ServiceBase, whose constructor registers the interface's methods.
 */
#include "proxies/SapServerServiceBase.h"

SapServerServiceBase::SapServerServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {}
