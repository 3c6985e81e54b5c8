#pragma once

#include "DiagnosticInterface.h"
#include "ServiceBase.h"

class DiagnosticServiceBase : public ServiceBase<DiagnosticInterface> {
public:
    using ServiceBase::ServiceBase;
};
