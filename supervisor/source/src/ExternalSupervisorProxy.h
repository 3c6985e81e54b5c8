#pragma once

#include "ExternalSupervisorInterface.h"
#include "ProxyHelper.h"

namespace tarn {
namespace vigilux {

// Client stub of the external supervisor; one call per method at a time.
class ExternalSupervisorProxy : public ProxyHelper<ExternalSupervisorInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;

    void notifySystemAlive(armi::Completion<> done) override {
        sendMethodCall("notifySystemAlive", std::move(done));
    }
    void triggerSystemReset(armi::Completion<> done) override {
        sendMethodCall("triggerSystemReset", std::move(done));
    }
};

}  // namespace vigilux
}  // namespace tarn
