/*
 * Holds the one explicit instantiation that the header's extern template declaration relies on.
 */
#include "proxies/DiagnosticProxy.h"

template class DiagnosticInterface::Stub<ProxyHelper<DiagnosticInterface, 1>>;
