// A service whose every two-way call is answered with an error (ENOSYS), for interfaces
// that kelvane offers before their servers exist; one-way calls are dropped.
#pragma once

#include <cerrno>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarn/armi/Completion.h"
#include "tarn/armi/Flavour.h"

namespace nad {

namespace detail {

template <class ServiceBaseT>
class Refuser : public ServiceBaseT {
public:
    using ServiceBaseT::ServiceBaseT;

    // Called by the interface's Stub for each method.
    template <class... A>
    void forwardCall(const char* name, A&&... a) {
        (void)name;
        if constexpr (sizeof...(A) > 0) {
            auto& last = std::get<sizeof...(A) - 1>(std::forward_as_tuple(a...));
            using Traits = tarn::armi::detail::CompletionTraits<std::decay_t<decltype(last)>>;
            if constexpr (Traits::IsCompletion) {
                auto ec = tarn::armi::wireError(ENOSYS);
                if constexpr (Traits::HasResult) {
                    last(typename Traits::Result{}, ec);
                } else {
                    last(ec);
                }
            }
        }
    }
};

}  // namespace detail

// I is the interface, ServiceBaseT its service base (e.g. PbapServerServiceBase).
template <class I, class ServiceBaseT>
using RefusingService = typename I::template Stub<detail::Refuser<ServiceBaseT>>;

}  // namespace nad
