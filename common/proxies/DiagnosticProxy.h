#pragma once

#include "proxies/DiagnosticInterface.h"
#include "proxies/ProxyHelper.h"

// The stub's methods are compiled once, in DiagnosticProxy.cpp (in each framework flavour).
extern template class DiagnosticInterface::Stub<ProxyHelper<DiagnosticInterface, 1>>;

// Every call goes out at once and is never answered.
class DiagnosticProxy : public DiagnosticInterface::Stub<ProxyHelper<DiagnosticInterface, 1>> {
public:
    using Stub::Stub;
};
