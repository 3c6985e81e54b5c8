#pragma once

#include <functional>
#include <type_traits>

#include "tarn/armi/Flavour.h"

namespace tarn::armi {

namespace detail {

template <class R>
struct CompletionOf {
    using type = std::function<void(const R&, const ErrorCode&)>;
};
template <>
struct CompletionOf<void> {
    using type = std::function<void(const ErrorCode&)>;
};

}  // namespace detail

// The completion closure of a two-way method: the result (the type's default value
// when the error is set) and the error code; Completion<> carries the error code only.
template <class R = void>
using Completion = typename detail::CompletionOf<R>::type;

namespace detail {

// What a completion closure type receives: IsCompletion, HasResult and Result.
template <class F>
struct CompletionTraits {
    static constexpr bool IsCompletion = false;
};

template <class E>
struct CompletionTraits<std::function<void(E)>> {
    static constexpr bool IsCompletion = std::is_same<std::decay_t<E>, ErrorCode>::value;
    static constexpr bool HasResult = false;
    using Result = void;
};

template <class A, class E>
struct CompletionTraits<std::function<void(A, E)>> {
    static constexpr bool IsCompletion = std::is_same<std::decay_t<E>, ErrorCode>::value;
    static constexpr bool HasResult = true;
    using Result = std::decay_t<A>;
};

}  // namespace detail

}  // namespace tarn::armi
