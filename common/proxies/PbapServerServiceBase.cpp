/*
 * Passes the acceptor on to ServiceBase, with the constructor compiled here.
 */
#include "proxies/PbapServerServiceBase.h"

PbapServerServiceBase::PbapServerServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {}
