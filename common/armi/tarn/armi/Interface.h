#pragma once

/* An armi interface is declared by one table of its methods, in wire order, each with its
   parameters; the pure virtual methods, the client stub's methods, the service's method
   registration and the name checks all come from it:

    #define TARN_ECHO_METHODS(M)                                          \
        M(echo, (const std::string& text, Completion<std::string> done)) \
        M(clear, (Completion<> done))                                    \
        M(note, (const std::string& text))

    class EchoInterface {
    public:
        static constexpr const char* interfaceName = "EchoInterface";  // wire prefix
        static constexpr const char* socketPath = proxies::kEchoSocketPath;
        template <class R = void>
        using Completion = tarn::armi::Completion<R>;

        TARN_ARMI_INTERFACE(EchoInterface, TARN_ECHO_METHODS)
    };

    // Client stub, one call of each method on the wire at a time.
    class EchoProxy : public EchoInterface::Stub<ProxyHelper<EchoInterface, 1>> {
    public:
        using Stub::Stub;
    };

    // Registers "EchoInterface::echo" and the others; a server derives from it.
    class EchoServiceBase : public ServiceBase<EchoInterface> {
    public:
        using ServiceBase::ServiceBase;
    };

   A method is two-way with result R when its last parameter is a Completion<R>, else
   one-way (note). Its name is its wire name. The types are read in the interface's
   scope. Comments inside a table are block comments. */

#include <tuple>
#include <type_traits>
#include <utility>

#include "tarn/armi/Completion.h"

namespace tarn::armi::detail {

// Whether a method of these parameter types is two-way: the last one is a completion.
template <class... P>
constexpr bool endsInCompletion() {
    if constexpr (sizeof...(P) == 0) {
        return false;
    } else {
        using Last = std::decay_t<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>>;
        return CompletionTraits<Last>::IsCompletion;
    }
}

// The member-function pointer types of an interface, in table order (after a void).
template <class... M>
struct MemberList {};

}  // namespace tarn::armi::detail

// Declares the methods of the table as pure virtual functions, and
// - forEachMethod(f): f("name", &Self::name) for each method, in table order;
// - Stub<Base>: Base with every method implemented as this->forwardCall("name", args...).
#define TARN_ARMI_INTERFACE(Self, METHODS)                                                                   \
    using TarnArmiSelf = Self;                                                                               \
    virtual ~Self() = default;                                                                               \
    METHODS(TARN_ARMI_PURE_)                                                                                 \
    template <class F>                                                                                       \
    static void forEachMethod(F&& f) {                                                                       \
        METHODS(TARN_ARMI_VISIT_)                                                                            \
    }                                                                                                        \
    template <class Base, class Members = ::tarn::armi::detail::MemberList<void METHODS(TARN_ARMI_MEMBER_)>> \
    class Stub;                                                                                              \
    template <class Base METHODS(TARN_ARMI_PACK_)>                                                           \
    class Stub<Base, ::tarn::armi::detail::MemberList<void METHODS(TARN_ARMI_SHAPE_)>> : public Base {       \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        METHODS(TARN_ARMI_FORWARD_)                                                                          \
    };

#define TARN_ARMI_PURE_(name, params) virtual void name params = 0;
#define TARN_ARMI_VISIT_(name, params) f(#name, &TarnArmiSelf::name);
#define TARN_ARMI_MEMBER_(name, params) , decltype(&TarnArmiSelf::name)
#define TARN_ARMI_PACK_(name, params) , class... A_##name
#define TARN_ARMI_SHAPE_(name, params) , void (TarnArmiSelf::*)(A_##name...)
#define TARN_ARMI_FORWARD_(name, params)                        \
    void name(A_##name... a) override {                         \
        this->forwardCall(#name, std::forward<A_##name>(a)...); \
    }
