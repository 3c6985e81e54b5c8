// Base of the service bases: a service of interface I that logs connection and accept
// errors. Each interface's service base registers all its wire names on top of it.
#pragma once

#include "OSW_debug.h"
#include "tarn/armi/Service.h"

namespace proxies {

template <class I>
class ServiceBase : public tarn::armi::Service<I> {
public:
    using tarn::armi::Service<I>::Service;

protected:
    void onConnectionError(tarn::armi::Transport&, const tarn::armi::ErrorCode& ec) override {
        OSW_debugError("%s: armi connection error: %s", I::interfaceName, ec.message().c_str());
    }
    void onAcceptError(const tarn::armi::ErrorCode& ec) override {
        OSW_debugError("%s: armi accept error: %s", I::interfaceName, ec.message().c_str());
    }
};

}  // namespace proxies
