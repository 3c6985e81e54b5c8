// A fake service of any table-declared interface for tests: every method is recorded by
// name and answered at once with the default result; a test overrides the methods whose
// results it checks.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"

namespace proxiestest {

// Answers a completion with the default result and no error.
template <class F>
void answer(F& done) {
    using Traits = tarn::armi::detail::CompletionTraits<F>;
    if constexpr (Traits::HasResult) {
        done(typename Traits::Result{}, tarn::armi::ErrorCode());
    } else {
        done(tarn::armi::ErrorCode());
    }
}

// A service base (ServiceBase<I> or a class derived from it) whose methods, I's Stub,
// end here.
template <class Base>
class Answering : public Base {
public:
    using Base::Base;

    std::vector<std::string> calls;

protected:
    template <class... A>
    void forwardCall(const char* method, A&&... args) {
        calls.push_back(method);
        if constexpr (tarn::armi::detail::endsInCompletion<A...>()) {
            answer(std::get<sizeof...(A) - 1>(std::forward_as_tuple(args...)));
        }
    }
};

template <class I, class Base>
using AnsweringService = typename I::template Stub<Answering<Base>>;

}  // namespace proxiestest
