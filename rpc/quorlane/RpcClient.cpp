/*
 * Binds a client to the service whose id is the URI's fragment, borrows transports from the broker
 * and hands their state changes to connectionStatusChanged. The constructor resolves the main
 * transport, addEventSource may add a second one for events, and dispose gives both back by
 * lowering their usage counts. m_lock is taken exclusively to change the event source or dispose,
 * and shared while a state change is delivered. Where both are needed, m_lock comes before the
 * broker's m_eventSourcesMutex; m_stateMutex guards the last reported state alone.
 */
#include "quorlane/RpcClient.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "quorlane/locks/RpcLockGuard.h"
#include "quorlane/locks/RpcReadWriteLockable.h"

namespace quorlane {

using exceptions::RpcErrorCode;
using exceptions::RpcException;
using logging::RpcLogLevel;

namespace {

// A complete, in-range signed decimal int32.
bool parseServiceId(const std::string& text, int32_t& id) {
    // The longest int32 has 11 characters, "-2147483648". The limit also keeps the digits within
    // what strtoll can hold, so the range check below sees the true value: "2147483648" passes
    // here and fails there.
    if (text.empty() || text.size() > 11) {
        return false;
    }
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // A sign without digits, which the loop below would let through.
    if (i == text.size()) {
        return false;
    }
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return false;
        }
    }
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    id = static_cast<int32_t>(value);
    return true;
}

std::string hexAddress(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

}  // namespace

RpcClient::RpcClient(const std::shared_ptr<RpcServiceBroker>& broker, const std::string& uri,
                     const std::shared_ptr<locks::ILockable>& lock)
    : m_disposed(false), m_lastState(0), m_broker(broker), m_serviceId(0), m_uri(uri) {
    // An empty fragment does not parse, so a URI without a service id is refused before a
    // transport is asked for.
    if (!parseServiceId(m_uri.fragment, m_serviceId)) {
        throw RpcException(RpcErrorCode::E_CLIENT_URI_CONTAINS_INVALID_SERVICEID);
    }
    m_transport = broker->getClientTransport(m_uri);
    if (!m_transport) {
        throw RpcException(RpcErrorCode::E_BROKER_CANT_RESOLVE_TRANSPORT,
                           "Can not resolve a transport for new Client to address " + uri);
    }
    // The caller's lock comes first, then the broker's default, and a lock of the client's own if
    // neither exists. Clients given the same lock exclude each other as well.
    m_lock = lock ? lock : broker->getDefaultLock();
    if (!m_lock) {
        m_lock = std::make_shared<locks::RpcReadWriteLockable>();
    }
    m_broker->getLogModule().logString(RpcLogLevel::LOG_INFO, "RpcClient", logPrefix("RpcClient") + ")");
}

RpcClient::~RpcClient() {
    dispose(true);
}

// Leaves the parenthesis open so that callers can append further fields; they close it themselves.
std::string RpcClient::logPrefix(const char* operation) const {
    return std::string(operation) + "(broker: " + hexAddress(m_broker.get()) + ", uri: " + m_uri.toString();
}

// Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
// client.
void RpcClient::attachEventListener() {
    m_transport->addEventListener(shared_from_this());
}

void RpcClient::transportStatusChanged(std::shared_ptr<transport::RpcTransport>,
                                       transport::RpcTransportState::type state,
                                       transport::RpcTransportStatusChangedFlags::type flags) {
    {
        boost::lock_guard<boost::mutex> guard(m_stateMutex);
        // Passes on changes only: two reports of the same state in a row give one call.
        // m_lastState starts at 0, so a first report with the value 0 is dropped too.
        if (state == m_lastState) {
            return;
        }
        m_lastState = state;
    }
    m_broker->getLogModule().logString(
        RpcLogLevel::LOG_INFO, "RpcClient",
        logPrefix("transportStatusChanged") + ", state: " + std::to_string(state) + ")");
    const RpcServiceBroker::ScheduleFunction& schedule = m_broker->getEventLoopScheduleFunction();
    if (schedule) {
        // The scheduled task may run after the caller has dropped its client, so it holds a
        // reference.
        auto me = shared_from_this();
        schedule([me, state, flags] { me->execute_connectionStatusChanged(state, flags); });
    } else {
        execute_connectionStatusChanged(state, flags);
    }
}

void RpcClient::execute_connectionStatusChanged(transport::RpcTransportState::type state,
                                                transport::RpcTransportStatusChangedFlags::type flags) {
    locks::RpcSharedLockGuard guard(*m_lock);
    // Tested when the task runs, not when it was queued, so a change still waiting at the time of
    // dispose is not delivered.
    if (!m_disposed) {
        connectionStatusChanged(shared_from_this(), state, flags);
    }
}

void RpcClient::connectionStatusChanged(std::shared_ptr<RpcClient>, transport::RpcTransportState::type,
                                        transport::RpcTransportStatusChangedFlags::type) {}

// The caller holds m_eventSourcesMutex. Does nothing without an event source, so it can be called
// before a new one is set and again on disposal.
void RpcClient::dropEventSourceLocked() {
    if (!m_eventTransport) {
        return;
    }
    // A copy, because the transport's own URI must not take on this client's service id. With id 7
    // the key is that URI with the fragment 7.
    utility::RpcUri source = m_eventTransport->uri;
    source.fragment = std::to_string(m_serviceId);
    m_broker->m_eventSources.erase(source.toString());
    m_broker->decreaseTransportUsageCount(m_eventTransport);
    m_eventTransport.reset();
}

void RpcClient::addEventSource(const std::string& uri) {
    locks::RpcExclusiveLockGuard lockGuard(*m_lock);
    if (m_disposed) {
        throw RpcException(RpcErrorCode::E_OBJECT_DISPOSED);
    }
    boost::lock_guard<boost::mutex> guard(m_broker->m_eventSourcesMutex);
    // The old source goes before the new URI is examined, so a call that throws below leaves the
    // client without an event source.
    dropEventSourceLocked();
    utility::RpcUri source(uri);
    int32_t id = 0;
    // For a client with service id 7, a missing fragment becomes 7, while 8 or text that is no
    // number is refused: events must come from the client's own service.
    if (source.fragment.empty()) {
        source.fragment = std::to_string(m_serviceId);
    } else if (!parseServiceId(source.fragment, id) || id != m_serviceId) {
        throw RpcException(RpcErrorCode::E_CLIENT_URI_CONTAINS_INVALID_SERVICEID);
    }
    m_eventTransport = m_broker->getClientTransport(source);
    if (!m_eventTransport) {
        throw RpcException(RpcErrorCode::E_BROKER_CANT_RESOLVE_TRANSPORT,
                           "Can not resolve an event transport for new Client to address " + uri);
    }
    // The map keeps a weak reference, so an entry does not keep its client alive; it replaces an
    // entry already under that key.
    m_broker->m_eventSources[source.toString()] = shared_from_this();
}

void RpcClient::removeEventSource() {
    locks::RpcExclusiveLockGuard lockGuard(*m_lock);
    if (m_disposed) {
        throw RpcException(RpcErrorCode::E_OBJECT_DISPOSED);
    }
    boost::lock_guard<boost::mutex> guard(m_broker->m_eventSourcesMutex);
    dropEventSourceLocked();
}

void RpcClient::dispose() {
    dispose(false);
}

void RpcClient::dispose(bool fromDestructor) {
    locks::RpcExclusiveLockGuard lockGuard(*m_lock);
    if (m_disposed) {
        return;
    }
    // Set first, under the exclusive lock, so a later dispose, including the destructor's, returns
    // above and the usage counts are not lowered twice.
    m_disposed = true;
    m_broker->getLogModule().logString(RpcLogLevel::LOG_INFO, "RpcClient", logPrefix("dispose") + ")");
    boost::lock_guard<boost::mutex> guard(m_broker->m_eventSourcesMutex);
    dropEventSourceLocked();
    m_transport->removeEventListener(this);
    auto it = m_broker->m_eventSources.find(m_uri.toString());
    // Only this client's own entry: another live client may have replaced it.
    if (it != m_broker->m_eventSources.end()) {
        // Compares owners, not pointers: in the destructor the weak reference has expired and
        // lock() would give null, yet it still identifies the same owner. An expired entry of
        // another client is removed as well.
        std::weak_ptr<RpcClient> self = weak_from_this();
        bool mine = !it->second.owner_before(self) && !self.owner_before(it->second);
        if (mine || it->second.expired()) {
            m_broker->m_eventSources.erase(it);
        }
    }
    // In the destructor no shared_ptr owns the client any more, and shared_from_this would throw.
    if (!fromDestructor) {
        m_broker->cancelAllOutstandingRequests(shared_from_this());
    }
    m_broker->decreaseTransportUsageCount(m_transport);
}

}  // namespace quorlane
