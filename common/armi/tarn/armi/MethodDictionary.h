#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarn/armi/Completion.h"
#include "tarn/armi/Serialization.h"
#include "tarn/armi/SimpleMap.h"
#include "tarn/armi/Transport.h"

namespace tarn::armi {

// Who is refused with 115 while a call of a method is in progress: the same client
// only (default), or every client.
enum class BusyScope { kPerClient, kAllClients };

namespace detail {

// Arguments that the calling client sent and that cannot be decoded; closes that client.
class ArgumentError : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
};

// Hands a finished reply message (length placeholder first) to the calling client.
using SendFunction = std::function<void(std::string& message)>;

template <class I>
using Invoker =
    std::function<void(I& impl, BoundedInputArchive& ar, const std::string& name, const SendFunction& send)>;

template <class... P>
struct LastOf {
    using type = std::decay_t<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>>;
};
template <>
struct LastOf<> {
    using type = void;
};

// One registered method's signature: decodes the arguments, then calls the member with
// them and, for a two-way method, a completion that builds and sends the reply.
template <class I, class... P>
class MethodInvoker {
    using Last = typename LastOf<P...>::type;
    using Traits = CompletionTraits<Last>;

public:
    static constexpr bool kOneWay = !Traits::IsCompletion;
    static constexpr std::size_t kArgCount = kOneWay ? sizeof...(P) : sizeof...(P) - 1;
    using Member = void (I::*)(P...);

    static Invoker<I> make(Member member) {
        return [member](I& impl, BoundedInputArchive& ar, const std::string& name, const SendFunction& send) {
            invoke(impl, member, ar, name, send, std::make_index_sequence<kArgCount>());
        };
    }

private:
    template <std::size_t N>
    using Arg = std::decay_t<std::tuple_element_t<N, std::tuple<P...>>>;

    template <std::size_t... N>
    static void invoke(I& impl, Member member, BoundedInputArchive& ar, const std::string& name,
                       const SendFunction& send, std::index_sequence<N...>) {
        std::tuple<Arg<N>...> args;
        try {
            (void)std::initializer_list<int>{(ar(std::get<N>(args)), 0)...};
        } catch (const std::exception& e) {
            throw ArgumentError("failed to decode arguments of " + name + ": " + e.what());
        }
        if constexpr (kOneWay) {
            (impl.*member)(std::move(std::get<N>(args))...);
        } else {
            (impl.*member)(std::move(std::get<N>(args))..., completion(name, send));
        }
    }

    static Last completion(const std::string& name, const SendFunction& send) {
        if constexpr (Traits::HasResult) {
            return [name, send](const typename Traits::Result& result, const ErrorCode& ec) {
                std::string message = replyOrError(name, [&] { return serializeResult(name, result, ec); });
                send(message);
            };
        } else {
            return [name, send](const ErrorCode& ec) {
                std::string message = serializeResult(name, ec);
                send(message);
            };
        }
    }
};

template <class I>
struct MethodDictEntry {
    Invoker<I> invoker;
    bool oneWay = false;
    BusyScope busyScope = BusyScope::kPerClient;
};

// Full method name to invoker; member-function pointer to full name.
template <class I>
class ArmiMethodDictionary {
public:
    template <class... P>
    void registerMethod(const std::string& fullName, void (I::*member)(P...), BusyScope scope) {
        using M = MethodInvoker<I, P...>;
        MethodDictEntry<I>& entry = m_methods[fullName];
        entry.invoker = M::make(member);
        entry.oneWay = M::kOneWay;
        entry.busyScope = scope;
        m_names[memberKey(member)] = fullName;
    }

    const MethodDictEntry<I>& find(const std::string& fullName) const {
        auto it = m_methods.find(fullName);
        if (it == m_methods.end()) {
            throw std::logic_error(fullName + " not found in ARMI method dictionary");
        }
        return it->second;
    }

    // The full name registered for the member, or an empty text.
    template <class M>
    std::string nameOf(M member) {
        auto it = m_names.find(memberKey(member));
        return it == m_names.end() ? std::string() : it->value;
    }

private:
    template <class M>
    static std::string memberKey(M member) {
        static_assert(std::is_member_function_pointer<M>::value, "a member function");
        std::string key(sizeof(member), '\0');
        std::memcpy(key.data(), &member, sizeof(member));
        return key;
    }

    std::map<std::string, MethodDictEntry<I>> m_methods;
    SimpleMap<std::string, std::string> m_names;
};

}  // namespace detail

}  // namespace tarn::armi
