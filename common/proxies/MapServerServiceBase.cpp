/*
 * Defines the constructor out of line; it only passes the acceptor to ServiceBase.
 */
#include "proxies/MapServerServiceBase.h"

MapServerServiceBase::MapServerServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {}
