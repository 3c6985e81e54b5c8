#pragma once

#include "ProxyHelper.h"
#include "VigiluxInterface.h"

namespace tarn::vigilux {

// Client stub of the supervisor; one call per method at a time.
class VigiluxProxy : public ProxyHelper<VigiluxInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;

    void registerProgram(const std::string& name, int32_t pid, uint32_t timeoutMs,
                         armi::Completion<int32_t> done) override {
        sendMethodCall("registerProgram", std::move(done), name, pid, timeoutMs);
    }
    void unregisterProgram(const std::string& name, int32_t pid, armi::Completion<int32_t> done) override {
        sendMethodCall("unregisterProgram", std::move(done), name, pid);
    }
    void isProgramRegistered(const std::string& name, int32_t pid, armi::Completion<bool> done) override {
        sendMethodCall("isProgramRegistered", std::move(done), name, pid);
    }
    void notifyProgramAlive(const std::string& name, int32_t pid, armi::Completion<int32_t> done) override {
        sendMethodCall("notifyProgramAlive", std::move(done), name, pid);
    }
};

}  // namespace tarn::vigilux
