// Holds a client stub on its own Unix-socket transport, connects it on request with up to
// three attempts, and passes its connection errors, losses and events to the owner tagged
// with the owner's id. It never reconnects by itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "debug/OSW_debug.h"
#include "hu/src/ServiceProxyConnectorListener.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"
#include "tarn/armi/Flavour.h"

namespace connector {

// Makes up to three attempts, waiting one (scaled) second after a failed first or second
// one; logs the waits and the final failure. Returns whether an attempt succeeded.
bool openWithRetries(const std::string& name, const std::function<bool()>& attempt);

void logClose(const std::string& name);

}  // namespace connector

template <class P>
class ServiceProxyConnector : public P::ConnectionListener, private P::ServiceListener {
public:
    ServiceProxyConnector(ServiceProxyConnectorListener* owner, int id, const std::string& name,
                          tarn::armi::IoService& io, const char* socketPath)
        : P::ConnectionListener(name),
          m_owner(owner),
          m_id(id),
          m_name(name),
          m_transport(std::make_shared<tarn::armi::AsioLocalSocketClientTransport>(io, socketPath)),
          m_proxy(std::make_shared<P>(*m_transport, static_cast<typename P::ConnectionListener&>(*this))) {
        m_proxy->addServiceListener(static_cast<typename P::ServiceListener*>(this));
    }

    ~ServiceProxyConnector() override {
        close();
        // Whoever still holds the proxy must not reach this connector any more.
        m_proxy->removeServiceListener(static_cast<typename P::ServiceListener*>(this));
        m_proxy.reset();
        m_transport.reset();
    }

    ServiceProxyConnector(const ServiceProxyConnector&) = delete;
    ServiceProxyConnector& operator=(const ServiceProxyConnector&) = delete;

    // Connects unless connected; blocks the calling thread for up to two (scaled) seconds.
    bool open() {
        if (isOpen()) {
            return true;
        }
        connector::openWithRetries(m_name, [this]() { return m_proxy->open(); });
        return isOpen();
    }

    // Closes an open connection; must run on the thread that opened it.
    void close() {
        if (isOpen()) {
            connector::logClose(m_name);
            m_proxy->close();
        }
    }

    std::shared_ptr<P> proxy() const {
        OSW_ASSERT(m_proxy != nullptr);
        return m_proxy;
    }

    // Whether the connection is up; tries no connection.
    bool isOpen() const { return m_transport != nullptr && m_transport->isOpen(); }

    void onConnectionError(const tarn::armi::ErrorCode& ec) override {
        if (m_owner != nullptr) {
            m_owner->onServiceConnectionError(m_id, ec);
        }
    }

    void onDisconnected() override {
        if (m_owner != nullptr) {
            m_owner->onServiceDisconnected(m_id);
        }
    }

private:
    void onServiceEvent(const typename P::EventType& event) override {
        if (m_owner != nullptr) {
            m_owner->onServiceEvent(m_id, event);
        }
    }

    ServiceProxyConnectorListener* m_owner;
    int m_id;
    std::string m_name;
    std::shared_ptr<tarn::armi::AsioLocalSocketClientTransport> m_transport;
    std::shared_ptr<P> m_proxy;
};
