#pragma once

#include "debug/OSW_debug.h"
#include "tarn/armi/Service.h"

// The base of the interface service bases: a service of I that registers every method
// of I's table (I::forEachMethod) under its wire name, each busy per client, so that a
// server only implements the methods; it logs connection and accept errors.
template <class I>
class ServiceBase : public tarn::armi::Service<I> {
public:
    explicit ServiceBase(tarn::armi::Acceptor& acceptor) : tarn::armi::Service<I>(acceptor) {
        I::forEachMethod([this](const char* name, auto member) {
            this->registerMethod(this->makeFullyQualifiedName(name), member);
        });
    }

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override {
        (void)t;
        OSW_ERROR("%s client connection error: %s", I::interfaceName, ec.message().c_str());
    }
    void onAcceptError(const tarn::armi::ErrorCode& ec) override {
        OSW_ERROR("%s accept error: %s", I::interfaceName, ec.message().c_str());
    }
};
