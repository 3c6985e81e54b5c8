#pragma once

#include "proxies/DiagnosticInterface.h"
#include "proxies/ProxyHelper.h"

// Every call goes out at once and is never answered.
class DiagnosticProxy : public DiagnosticInterface::Stub<ProxyHelper<DiagnosticInterface, 1>> {
public:
    using Stub::Stub;
};
