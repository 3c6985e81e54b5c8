// The HuAdapterInterface service on "/tmp/HuService_HuAdapter". Placeholder with the final
// constructor until the service is built: it accepts clients and answers every call with
// the error "operation not supported".
#pragma once

#include <tuple>
#include <utility>

#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/HandsetProxy.h"
#include "hu/src/HfRouter.h"
#include "hu/src/HuBtAdapter.h"
#include "hu/src/MapRouter.h"
#include "hu/src/PbapRouter.h"
#include "hu/src/RdpDispatcherVexo55.h"
#include "hu/src/RhpDispatcherVexo55.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/HuAdapterServiceBase.h"
#include "util/Status.h"
#include "util/event/SystemEventNotifier.h"

namespace detail {

// Ends every method of the interface's stub with the error.
class UnsupportedHuAdapterService : public HuAdapterServiceBase {
public:
    using HuAdapterServiceBase::HuAdapterServiceBase;

protected:
    template <class... A>
    void forwardCall(const char* method, A&&... args) {
        (void)method;
        if constexpr (tarn::armi::detail::endsInCompletion<A...>()) {
            auto& done = std::get<sizeof...(A) - 1>(std::forward_as_tuple(args...));
            using Traits = tarn::armi::detail::CompletionTraits<std::decay_t<decltype(done)>>;
            const auto error = tarn::armi::wireError(ENOTSUP);
            if constexpr (Traits::HasResult) {
                done(typename Traits::Result{}, error);
            } else {
                done(error);
            }
        }
    }
};

}  // namespace detail

class HuAdapterServiceVexo55 : public HuAdapterInterface::Stub<detail::UnsupportedHuAdapterService> {
public:
    HuAdapterServiceVexo55(tarn::armi::Acceptor& acceptor, hu::BtAdapter& adapter,
                           ConnectionManagerVexo55& connectionManager, RhpDispatcherVexo55& rhp,
                           RdpDispatcherVexo55& rdp, HfRouter& hfRouter, PbapRouter& pbapRouter,
                           MapRouter& mapRouter, SystemEventNotifier& notifier, HandsetProxy& handset,
                           DiagnosticProxy& diagnostic)
        : Stub(acceptor), m_adapter(adapter) {
        (void)connectionManager;
        (void)rhp;
        (void)rdp;
        (void)hfRouter;
        (void)pbapRouter;
        (void)mapRouter;
        (void)notifier;
        (void)handset;
        (void)diagnostic;
    }

    bool activate(util::ConnectionMode mode) {
        m_mode = mode;
        return true;
    }
    void deactivate() {}

private:
    hu::BtAdapter& m_adapter;
    util::ConnectionMode m_mode{};
};
