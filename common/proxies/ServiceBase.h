#pragma once

#include "OSW_debug.h"
#include "tarn/armi/Service.h"

// The base of the interface service bases: a service of I that logs connection and
// accept errors. Each <Name>ServiceBase registers every wire name of its interface in
// its constructor, so that a server only implements the methods; forEachMethod lists
// them (short name and member) in the interface's order.
template <class I>
class ServiceBase : public tarn::armi::Service<I> {
public:
    using tarn::armi::Service<I>::Service;

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override {
        (void)t;
        OSW_ERROR("%s client connection error: %s", I::interfaceName, ec.message().c_str());
    }
    void onAcceptError(const tarn::armi::ErrorCode& ec) override {
        OSW_ERROR("%s accept error: %s", I::interfaceName, ec.message().c_str());
    }

protected:
    // Registers every method that Derived::forEachMethod names, each per client for 115.
    template <class Derived>
    void registerAll() {
        Derived::forEachMethod([this](const char* name, auto member) {
            this->registerMethod(this->makeFullyQualifiedName(name), member);
        });
    }
};
