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

template <class I>
struct MethodDictEntry;

// Sends a finished reply (length placeholder first) of the call with the given id to the
// client that made it.
class ReplySink {
public:
    virtual void sendReply(const std::string& fullName, uint64_t callId, std::string& message) = 0;

protected:
    ~ReplySink() = default;
};

// Decodes the arguments and calls the implementation; callId names a two-way call.
template <class I>
using Invoker =
    std::function<void(I& impl, BoundedInputArchive& ar, const MethodDictEntry<I>& entry, uint64_t callId)>;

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
        return [member](I& impl, BoundedInputArchive& ar, const MethodDictEntry<I>& entry, uint64_t callId) {
            invoke(impl, member, ar, entry, callId, std::make_index_sequence<kArgCount>());
        };
    }

private:
    template <std::size_t N>
    using Arg = std::decay_t<std::tuple_element_t<N, std::tuple<P...>>>;

    template <std::size_t... N>
    static void invoke(I& impl, Member member, BoundedInputArchive& ar, const MethodDictEntry<I>& entry,
                       uint64_t callId, std::index_sequence<N...>) {
        std::tuple<Arg<N>...> args;
        try {
            (void)std::initializer_list<int>{(ar(std::get<N>(args)), 0)...};
        } catch (const std::exception& e) {
            throw ArgumentError("failed to decode arguments of " + entry.fullName + ": " + e.what());
        }
        if constexpr (kOneWay) {
            (void)callId;
            (impl.*member)(std::move(std::get<N>(args))...);
        } else {
            (impl.*member)(std::move(std::get<N>(args))..., completion(entry, callId));
        }
    }

    // Small enough to live inside the completion's std::function: no allocation per call.
    static Last completion(const MethodDictEntry<I>& method, uint64_t callId) {
        const MethodDictEntry<I>* entry = &method;
        if constexpr (Traits::HasResult) {
            return [entry, callId](const typename Traits::Result& result, const ErrorCode& ec) {
                const std::string& name = entry->fullName;
                std::string& message =
                    replyOrError(name, [&]() -> std::string& { return buildResult(name, result, ec); });
                entry->sink->sendReply(name, callId, message);
            };
        } else {
            return [entry, callId](const ErrorCode& ec) {
                entry->sink->sendReply(entry->fullName, callId, buildResult(entry->fullName, ec));
            };
        }
    }
};

// One registered method; it stays at its address while the dictionary lives.
template <class I>
struct MethodDictEntry {
    std::string fullName;
    Invoker<I> invoker;
    bool oneWay = false;
    BusyScope busyScope = BusyScope::kPerClient;
    ReplySink* sink = nullptr;
};

// Full method name to invoker; member-function pointer to full name.
template <class I>
class ArmiMethodDictionary {
public:
    template <class... P>
    void registerMethod(const std::string& fullName, void (I::*member)(P...), BusyScope scope,
                        ReplySink* sink) {
        using M = MethodInvoker<I, P...>;
        MethodDictEntry<I>& entry = m_methods[fullName];
        entry.fullName = fullName;
        entry.sink = sink;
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
