#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "debug/OSW_debug.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/Flavour.h"
#include "tarn/armi/Interface.h"
#include "tarn/armi/Proxy.h"
#include "tarn/armi/Transport.h"

// Holds the transport that a stub owns; a base so that it exists before the proxy base.
class ProxyHelperTransportHolder {
protected:
    explicit ProxyHelperTransportHolder(std::shared_ptr<tarn::armi::Transport> transport)
        : m_transport(std::move(transport)) {}

    std::shared_ptr<tarn::armi::Transport> m_transport;
};

// The base of every client stub: a proxy that may own its Unix-socket client transport
// and tells a connection listener, after the pending calls failed, that the connection
// broke or ended. Nothing reconnects by itself.
template <class I, unsigned int CallQueueLimit>
class ProxyHelper : private ProxyHelperTransportHolder, public tarn::armi::Proxy<I, CallQueueLimit> {
    using Base = tarn::armi::Proxy<I, CallQueueLimit>;

public:
    // Told of a broken or ended connection; the default only logs.
    class ConnectionListener {
    public:
        explicit ConnectionListener(std::string serviceName) : m_serviceName(std::move(serviceName)) {}
        virtual void onConnectionError(const tarn::armi::ErrorCode& ec) {
            OSW_ERROR("armi %s service connection error: %s", m_serviceName.c_str(), ec.message().c_str());
        }
        virtual void onDisconnected() {
            OSW_debugOut(0, "%s() disconnected from armi %s service", "onDisconnected",
                         m_serviceName.c_str());
        }
        virtual ~ConnectionListener() = default;

    protected:
        std::string m_serviceName;
    };

    // Owning, on the interface's socketPath.
    template <class J = I, class = decltype(J::socketPath)>
    ProxyHelper(tarn::armi::IoService& io, const std::string& name) : ProxyHelper(io, name, J::socketPath) {}

    // Owning, on an explicit system path (the transport applies the path prefix).
    ProxyHelper(tarn::armi::IoService& io, const std::string& name, const char* path)
        : ProxyHelperTransportHolder(
              std::make_shared<tarn::armi::AsioLocalSocketClientTransport>(io, std::string(path))),
          Base(*ProxyHelperTransportHolder::m_transport),
          m_ownedListener(std::make_unique<ConnectionListener>(name)),
          m_listener(m_ownedListener.get()) {
        OSW_ASSERT(ProxyHelperTransportHolder::m_transport.get() != nullptr);
    }

    // Borrowing: the caller owns the transport and the listener and keeps both alive.
    ProxyHelper(tarn::armi::Transport& transport, ConnectionListener& listener)
        : ProxyHelperTransportHolder(nullptr), Base(transport), m_listener(&listener) {
        OSW_ASSERT(ProxyHelperTransportHolder::m_transport.get() == nullptr);
    }

    ~ProxyHelper() override {
        if (ProxyHelperTransportHolder::m_transport) {
            // Other holders may keep the transport alive: it calls nobody from now on.
            ProxyHelperTransportHolder::m_transport->m_listener = nullptr;
        }
    }

protected:
    // Sends a call of the method with the arguments in interface order: a trailing
    // completion makes it two-way, else it is one-way (what I::Stub's methods call).
    template <class... A>
    void forwardCall(const char* method, A&&... args) {
        auto all = std::forward_as_tuple(std::forward<A>(args)...);
        if constexpr (tarn::armi::detail::endsInCompletion<A...>()) {
            sendCompletionFirst(method, all, std::make_index_sequence<sizeof...(A) - 1>());
        } else {
            std::apply(
                [&](const auto&... a) { this->sendMethodCall(method, typename Base::ClosureOneWay(), a...); },
                all);
        }
    }

    void onDisconnected(tarn::armi::Transport& t) override {
        Base::onDisconnected(t);
        OSW_ASSERT(m_listener != nullptr);
        m_listener->onDisconnected();
    }

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override {
        Base::onConnectionError(t, ec);
        OSW_ASSERT(m_listener != nullptr);
        m_listener->onConnectionError(ec);
    }

private:
    template <class Tuple, std::size_t... N>
    void sendCompletionFirst(const char* method, Tuple& all, std::index_sequence<N...>) {
        this->sendMethodCall(method, std::move(std::get<sizeof...(N)>(all)), std::get<N>(all)...);
    }

    std::unique_ptr<ConnectionListener> m_ownedListener;
    ConnectionListener* m_listener;
};
