// Services that later work fills in: the interface is served in full, and every call is
// answered at once with an error.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "debug/OSW_debug.h"
#include "tarn/armi/Completion.h"

namespace ph {

// One instance per process; a second one throws "<name> is already instantiated".
template <class T>
class SingleInstance {
public:
    explicit SingleInstance(const char* name) {
        if (m_instance != nullptr) {
            throw std::logic_error(std::string(name) + " is already instantiated");
        }
        m_instance = this;
    }
    ~SingleInstance() {
        if (m_instance == this) {
            m_instance = nullptr;
        }
    }
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    static T& get() {
        OSW_ASSERT(m_instance != nullptr);
        return static_cast<T&>(*m_instance);
    }
    // The instance, or null while there is none.
    static T* find() { return static_cast<T*>(m_instance); }

private:
    static inline SingleInstance* m_instance = nullptr;
};

// Error of every call of a placeholder.
inline tarn::armi::ErrorCode notBuilt() {
    return std::make_error_code(std::errc::function_not_supported);
}

template <class Base>
class Refusing : public Base {
public:
    using Base::Base;

protected:
    template <class... A>
    void forwardCall(const char* method, A&&... args) {
        OSW_debugOut(1, "%s::%s() not available", Base::interfaceName, method);
        if constexpr (sizeof...(A) > 0) {
            auto& last = std::get<sizeof...(A) - 1>(std::forward_as_tuple(args...));
            using Traits = tarn::armi::detail::CompletionTraits<std::decay_t<decltype(last)>>;
            if constexpr (Traits::IsCompletion) {
                if constexpr (Traits::HasResult) {
                    last(typename Traits::Result{}, notBuilt());
                } else {
                    last(notBuilt());
                }
            }
        }
    }
};

// A service of interface I over its service base whose every method answers an error.
template <class I, class Base>
using PlaceholderService = typename I::template Stub<Refusing<Base>>;

}  // namespace ph
