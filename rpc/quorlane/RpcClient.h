#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorlane/RpcCallContext.h"
#include "quorlane/RpcServiceBroker.h"
#include "quorlane/RpcServiceDescriptor.h"
#include "quorlane/exceptions/RpcException.h"
#include "quorlane/locks/ILockable.h"
#include "quorlane/transport/RpcTransport.h"
#include "quorlane/utility/RpcUri.h"

namespace quorlane {

// Base of generated service clients: the calling side of one remote service addressed by a URI
// whose fragment is the service id. Shares a client transport through the broker, follows its
// state and receives the service's events. Owned by std::shared_ptr; create with createClient.
class RpcClient : public transport::RpcTransportEventListener,
                  public std::enable_shared_from_this<RpcClient> {
public:
    class Factory {
    public:
        virtual ~Factory() = default;
        virtual std::shared_ptr<RpcClient> create(const std::shared_ptr<RpcServiceBroker>& broker,
                                                  const std::string& uri,
                                                  const std::shared_ptr<locks::ILockable>& lock) const = 0;
    };

    // E_CLIENT_URI_CONTAINS_INVALID_SERVICEID for a missing or bad fragment;
    // E_BROKER_CANT_RESOLVE_TRANSPORT when no transport can be had.
    RpcClient(const std::shared_ptr<RpcServiceBroker>& broker, const std::string& uri,
              const std::shared_ptr<locks::ILockable>& lock);
    // dispose(true).
    ~RpcClient() override;

    // Status hook of the transports: repeated states are absorbed; forwards to connectionStatusChanged.
    void transportStatusChanged(std::shared_ptr<transport::RpcTransport> transport,
                                transport::RpcTransportState::type state,
                                transport::RpcTransportStatusChangedFlags::type flags) override;
    // dispose(false): also cancels the pending calls (E_OPERATION_CANCELED).
    virtual void dispose();
    // For subclasses; the base does nothing.
    virtual void connectionStatusChanged(std::shared_ptr<RpcClient> client,
                                         transport::RpcTransportState::type state,
                                         transport::RpcTransportStatusChangedFlags::type flags);

    void dispose(bool fromDestructor);
    // Registers the client on its transport; std::bad_weak_ptr when not owned by a shared_ptr.
    void attachEventListener();
    // Receive this service's events from another address (fragment empty or this service id).
    void addEventSource(const std::string& uri);
    void removeEventSource();
    void execute_connectionStatusChanged(transport::RpcTransportState::type state,
                                         transport::RpcTransportStatusChangedFlags::type flags);

    const std::shared_ptr<locks::ILockable>& getLock() const { return m_lock; }
    bool isDisposed() const { return m_disposed; }
    const std::shared_ptr<transport::RpcTransport>& getTransport() const { return m_transport; }
    const std::shared_ptr<RpcServiceBroker>& getBroker() const { return m_broker; }
    int32_t getServiceId() const { return m_serviceId; }
    const utility::RpcUri& getUri() const { return m_uri; }
    const std::map<int32_t, RpcHandlerFunction>& getEventHandlers() const { return m_eventHandlers; }

    // The live client of type T under uri's text, else a new one from factory, attached and
    // registered. E_CLIENT_TYPE_INVALID / E_FACTORY_DID_NOT_PROVIDE_VALID_CLIENT on type mismatch.
    template <typename T>
    static std::shared_ptr<T> createClient(std::shared_ptr<RpcServiceBroker> broker, utility::RpcUri uri,
                                           const std::shared_ptr<locks::ILockable>& lock,
                                           const Factory& factory);
    // The first live client of type T among the reference's URIs, else a new one for the first URI.
    // E_URI_MISSING without URIs; E_INCOMPATIBLE_SERVICE_TYPE for another service type.
    template <typename T>
    static std::shared_ptr<T> createClient(std::shared_ptr<RpcServiceBroker> broker,
                                           const RpcServiceReference& reference, std::string serviceType,
                                           const std::shared_ptr<locks::ILockable>& lock,
                                           const Factory& factory);

protected:
    std::shared_ptr<locks::ILockable> m_lock;
    bool m_disposed;
    std::shared_ptr<transport::RpcTransport> m_transport;
    int32_t m_lastState;
    std::shared_ptr<RpcServiceBroker> m_broker;
    int32_t m_serviceId;
    utility::RpcUri m_uri;
    // Filled by the derived constructor with event decoders.
    std::map<int32_t, RpcHandlerFunction> m_eventHandlers;
    std::shared_ptr<transport::RpcTransport> m_eventTransport;

private:
    template <typename T>
    // made: the factory's product, held by the caller outside the event-source mutex so that a
    // refused client is destroyed (and disposed) only after the mutex is released.
    static std::shared_ptr<T> createUnderLock(const std::shared_ptr<RpcServiceBroker>& broker,
                                              const std::string& key,
                                              const std::shared_ptr<locks::ILockable>& lock,
                                              const Factory& factory, std::shared_ptr<RpcClient>& made);
    // Caller holds the client lock and the broker's event-source mutex.
    void dropEventSourceLocked();
    std::string logPrefix(const char* operation) const;

    boost::mutex m_stateMutex;
};

template <typename T>
std::shared_ptr<T> RpcClient::createUnderLock(const std::shared_ptr<RpcServiceBroker>& broker,
                                              const std::string& key,
                                              const std::shared_ptr<locks::ILockable>& lock,
                                              const Factory& factory, std::shared_ptr<RpcClient>& made) {
    made = factory.create(broker, key, lock);
    std::shared_ptr<T> client = std::dynamic_pointer_cast<T>(made);
    if (!client) {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_FACTORY_DID_NOT_PROVIDE_VALID_CLIENT);
    }
    client->attachEventListener();
    client->getTransport()->requestTransportStatusUpdate(client);
    broker->m_eventSources[key] = client;
    return client;
}

template <typename T>
std::shared_ptr<T> RpcClient::createClient(std::shared_ptr<RpcServiceBroker> broker, utility::RpcUri uri,
                                           const std::shared_ptr<locks::ILockable>& lock,
                                           const Factory& factory) {
    std::string key = uri.toString();
    // Strong references taken under the mutex are released after it (a last one disposes the client).
    std::shared_ptr<RpcClient> existing;
    std::shared_ptr<RpcClient> made;
    boost::lock_guard<boost::mutex> guard(broker->m_eventSourcesMutex);
    auto it = broker->m_eventSources.find(key);
    if (it != broker->m_eventSources.end()) {
        existing = it->second.lock();
        if (existing) {
            std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(existing);
            if (!typed) {
                throw exceptions::RpcException(exceptions::RpcErrorCode::E_CLIENT_TYPE_INVALID);
            }
            return typed;
        }
    }
    return createUnderLock<T>(broker, key, lock, factory, made);
}

template <typename T>
std::shared_ptr<T> RpcClient::createClient(std::shared_ptr<RpcServiceBroker> broker,
                                           const RpcServiceReference& reference, std::string serviceType,
                                           const std::shared_ptr<locks::ILockable>& lock,
                                           const Factory& factory) {
    if (reference.serviceUris.empty()) {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_URI_MISSING);
    }
    if (reference.serviceDescriptor.serviceType != serviceType) {
        throw exceptions::RpcException(exceptions::RpcErrorCode::E_INCOMPATIBLE_SERVICE_TYPE);
    }
    std::vector<std::shared_ptr<RpcClient>> seen;
    std::shared_ptr<RpcClient> made;
    boost::lock_guard<boost::mutex> guard(broker->m_eventSourcesMutex);
    for (const auto& uri : reference.serviceUris) {
        auto it = broker->m_eventSources.find(uri.toString());
        if (it == broker->m_eventSources.end()) {
            continue;
        }
        seen.push_back(it->second.lock());
        if (std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(seen.back())) {
            return typed;
        }
    }
    return createUnderLock<T>(broker, reference.serviceUris.front().toString(), lock, factory, made);
}

}  // namespace quorlane
