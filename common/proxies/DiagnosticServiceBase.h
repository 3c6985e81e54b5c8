/*
 * Gives diagnostic servers a base that takes over ServiceBase's constructors unchanged.
 */
#pragma once

#include "proxies/DiagnosticInterface.h"
#include "proxies/ServiceBase.h"

class DiagnosticServiceBase : public ServiceBase<DiagnosticInterface> {
public:
    using ServiceBase::ServiceBase;
};
