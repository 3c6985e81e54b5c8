/*
 * Runs the broker's bookkeeping: it starts the I/O pool, hands out service and sequence ids,
 * tracks calls awaiting a reply, shares client transports and tears all of this down in
 * shutdown(). A call enters the pending table through generateSequenceIdAndInsertRequest and
 * leaves it through a reply, removeRequest or failRequests, whichever erases the entry first. Each
 * table has its own non-recursive mutex, so a method that expects its caller to hold one must not
 * lock it again. Methods that call shared_from_this need a broker already owned by a shared_ptr.
 */
#include "quorlane/RpcServiceBroker.h"

#include <boost/thread/recursive_mutex.hpp>

#include "quorlane/RpcAsyncResult.h"
#include "quorlane/RpcClient.h"
#include "quorlane/RpcServiceProcessor.h"
#include "quorlane/RpcTransportBuilder.h"
#include "quorlane/locks/RpcMutexBasedLockable.h"
#include "quorlane/server/RpcInprocServer.h"

namespace quorlane {

using exceptions::RpcErrorCode;
using exceptions::RpcException;
using logging::RpcLogLevel;

namespace {

constexpr int32_t kFirstGeneratedId = INT32_MIN;

// Generated ids stay negative: the successor of -1 is 0x80000000.
int32_t nextGeneratedId(int32_t id) {
    return id == -1 ? kFirstGeneratedId : id + 1;
}

std::unique_ptr<utility::RpcIoServicePool> startPool(unsigned ioThreads, int threadPriority) {
    std::unique_ptr<utility::RpcIoServicePool> pool(new utility::RpcIoServicePool(ioThreads));
    pool->startThreads(threadPriority);
    return pool;
}

}  // namespace

RpcServiceBroker::RpcServiceBroker(const ScheduleFunction& schedule, unsigned ioThreads, int threadPriority)
    : m_pool(startPool(ioThreads, threadPriority)),
      m_schedule(schedule),
      m_defaultLock(std::make_shared<locks::RpcMutexBasedLockable<boost::recursive_mutex>>()),
      m_nextServiceId(kFirstGeneratedId),
      m_nextSequenceId(0) {}

RpcServiceBroker::RpcServiceBroker(unsigned ioThreads, const std::shared_ptr<locks::ILockable>& lock,
                                   int threadPriority)
    : m_pool(startPool(ioThreads, threadPriority)),
      m_defaultLock(lock),
      m_nextServiceId(kFirstGeneratedId),
      m_nextSequenceId(0) {}

RpcServiceBroker::~RpcServiceBroker() = default;

void RpcServiceBroker::logInfo(const std::string& text) {
    m_logModule.logString(RpcLogLevel::LOG_INFO, "RpcServiceBroker", text);
}

void RpcServiceBroker::removeEventLoopScheduleFunction() {
    m_schedule = nullptr;
}

// The mutex guards m_pool against shutdown(), which moves the pool out under the same lock;
// callers then get null and must check for it.
std::shared_ptr<boost::asio::io_service> RpcServiceBroker::getDefaultIoService() {
    boost::lock_guard<boost::mutex> guard(m_servicesMutex);
    return m_pool ? m_pool->getDefaultIoService() : nullptr;
}

std::shared_ptr<boost::asio::io_service> RpcServiceBroker::getMinUsedIoService() {
    boost::lock_guard<boost::mutex> guard(m_servicesMutex);
    return m_pool ? m_pool->getMinUsedIoService() : nullptr;
}

void RpcServiceBroker::changeWorkerThreadsPriority(int priority) {
    logInfo("changeWorkerThreadsPriority(prio: " + std::to_string(priority) + ")");
    boost::lock_guard<boost::mutex> guard(m_servicesMutex);
    if (m_pool) {
        m_pool->changeWorkerThreadsPriority(priority);
    }
}

// Searches upward from m_nextServiceId for a free id and leaves the counter just past the one
// returned. With -1 next but taken, the search wraps to INT32_MIN and goes on from there. Coming
// back to the start means the whole negative range is in use, so it throws instead of looping
// forever. It takes no lock because the caller already holds m_servicesMutex, and locking that
// again would deadlock.
int32_t RpcServiceBroker::generateServiceId() {
    int32_t start = m_nextServiceId;
    int32_t id = start;
    while (m_services.count(id) != 0) {
        id = nextGeneratedId(id);
        m_nextServiceId = id;
        if (id == start) {
            throw RpcException(RpcErrorCode::E_BROKER_MAX_SERVICES_REGISTERED);
        }
    }
    m_nextServiceId = nextGeneratedId(id);
    return id;
}

// Checks a caller-chosen id without reserving it; the caller must insert the service before
// releasing m_servicesMutex, or another registration could take the same id.
int32_t RpcServiceBroker::generateServiceId(int32_t id) {
    if (m_services.count(id) != 0) {
        throw RpcException(RpcErrorCode::E_BROKER_SERVICE_ID_ALREADY_IN_USE);
    }
    return id;
}

int32_t RpcServiceBroker::generateSequenceId() {
    boost::lock_guard<boost::mutex> guard(m_pendingMutex);
    int32_t id = m_nextSequenceId;
    // The addition is done unsigned because signed overflow is undefined; after 2147483647 the
    // counter goes on at -2147483648.
    m_nextSequenceId = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
    return id;
}

// Numbers the result and files it under one lock, so that a reply arriving right after the send
// finds the entry. The id is set on the result before the entry becomes visible, since
// removeRequest looks entries up by it.
int32_t RpcServiceBroker::generateSequenceIdAndInsertRequest(const std::shared_ptr<RpcAsyncResult>& result) {
    std::shared_ptr<RpcAsyncResult> replaced;  // released after the mutex
    boost::lock_guard<boost::mutex> guard(m_pendingMutex);
    int32_t id = m_nextSequenceId;
    m_nextSequenceId = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
    result->setSequenceId(id);
    std::shared_ptr<RpcAsyncResult>& entry = m_pendingRequests[id];
    replaced = std::move(entry);
    entry = result;
    return id;
}

void RpcServiceBroker::removeRequest(const std::shared_ptr<RpcAsyncResult>& result) {
    boost::lock_guard<boost::mutex> guard(m_pendingMutex);
    auto it = m_pendingRequests.find(result->getSequenceId());
    // Sequence ids wrap around, so the entry may by now belong to a newer call; comparing the
    // pointers keeps that one in place.
    if (it != m_pendingRequests.end() && it->second == result) {
        m_pendingRequests.erase(it);
    }
}

size_t RpcServiceBroker::getPendingRequestCount() {
    boost::lock_guard<boost::mutex> guard(m_pendingMutex);
    return m_pendingRequests.size();
}

// Erases the selected entries under the mutex but posts their completions to the I/O service of
// each client's transport. Completion code therefore runs without m_pendingMutex and may start or
// remove calls itself. The select function does run under the mutex, so it must not call broker
// methods that lock it.
void RpcServiceBroker::failRequests(const std::function<bool(const std::shared_ptr<RpcAsyncResult>&)>& select,
                                    RpcErrorCode::type code) {
    RpcException error(code);
    boost::lock_guard<boost::mutex> guard(m_pendingMutex);
    for (auto it = m_pendingRequests.begin(); it != m_pendingRequests.end();) {
        if (!select(it->second)) {
            ++it;
            continue;
        }
        std::shared_ptr<RpcAsyncResult> result = it->second;
        it = m_pendingRequests.erase(it);
        auto ioService = result->getClient()->getTransport()->ioService;
        ioService->post([result, error]() mutable { result->setCompletedWithRpcError(error); });
    }
}

void RpcServiceBroker::cancelAllOutstandingRequests() {
    failRequests([](const std::shared_ptr<RpcAsyncResult>&) { return true; },
                 RpcErrorCode::E_OPERATION_CANCELED);
}

void RpcServiceBroker::cancelAllOutstandingRequests(const std::shared_ptr<RpcClient>& client) {
    failRequests(
        [&client](const std::shared_ptr<RpcAsyncResult>& result) { return result->getClient() == client; },
        RpcErrorCode::E_OPERATION_CANCELED);
}

void RpcServiceBroker::transportStatusChanged(std::shared_ptr<transport::RpcTransport> transport,
                                              transport::RpcTransportState::type state,
                                              transport::RpcTransportStatusChangedFlags::type) {
    if (state != transport::RpcTransportState::DISCONNECTED) {
        return;
    }
    // Matches on the transport object itself, so calls that went out on other connections stay
    // pending.
    failRequests(
        [&transport](const std::shared_ptr<RpcAsyncResult>& result) {
            return result->getClient()->getTransport() == transport;
        },
        RpcErrorCode::E_TRANSPORT_CLOSED);
}

std::shared_ptr<transport::RpcTransport> RpcServiceBroker::getClientTransport(utility::RpcUri& uri) {
    if (uri.scheme != "inproc") {
        return RpcTransportBuilder::getTransport(shared_from_this(), uri);
    }
    // In-process URIs share a single server whatever their host part says. It is created on first
    // use while m_serversMutex is held, so two threads asking at once cannot create two.
    const std::string key = "inproc://*/";
    boost::lock_guard<boost::mutex> guard(m_serversMutex);
    auto it = m_servers.find(key);
    if (it == m_servers.end()) {
        // This takes m_servicesMutex while m_serversMutex is held; code needing both must lock
        // them in this order to avoid a deadlock.
        auto ioService = getMinUsedIoService();
        if (!ioService) {
            return nullptr;
        }
        auto server = std::make_shared<server::RpcInprocServer>(shared_from_this(), ioService);
        server->startServer();
        it = m_servers.emplace(key, server).first;
    }
    auto inproc = std::dynamic_pointer_cast<server::RpcInprocServer>(it->second);
    return inproc ? inproc->getTransport() : nullptr;
}

void RpcServiceBroker::decreaseTransportUsageCount(
    const std::shared_ptr<transport::RpcTransport>& transport) {
    if (!transport) {
        return;
    }
    boost::lock_guard<boost::mutex> guard(m_clientTransportsMutex);
    auto it = m_clientTransports.find(transport->uri.createServerID());
    // The server id may have no entry, or one that holds a newer transport; in both cases the
    // count of the shared transport must not change.
    if (it == m_clientTransports.end() || it->second != transport) {
        return;
    }
    // With two users the first release leaves a count of 1 and returns; the second reaches 0 and
    // closes the transport.
    if (--transport->usageCount > 0) {
        return;
    }
    // Listeners are detached before close(), so the closing is not reported to them.
    transport->removeEventListeners();
    transport->removeMessageListener();
    transport->close();
    m_clientTransports.erase(it);
}

int32_t RpcServiceBroker::getTransportUsageCount(const std::string& serverId) {
    boost::lock_guard<boost::mutex> guard(m_clientTransportsMutex);
    auto it = m_clientTransports.find(serverId);
    return it == m_clientTransports.end() ? 0 : it->second->usageCount;
}

void RpcServiceBroker::shutdown() {
    removeAllServers();
    m_logModule.disableAnyLogging();
    {
        boost::lock_guard<boost::mutex> guard(m_clientTransportsMutex);
        for (auto& entry : m_clientTransports) {
            entry.second->removeEventListeners();
            entry.second->removeMessageListener();
            entry.second->close();
        }
        m_clientTransports.clear();
    }
    // Runs while the pool is still in place, because the cancellations are posted to I/O services.
    cancelAllOutstandingRequests();
    std::unique_ptr<utility::RpcIoServicePool> pool;
    {
        // Moving the pool out makes the getters return null from here on and lets the threads be
        // stopped without the mutex, which a worker may still need to finish. A second shutdown()
        // finds m_pool null and skips this step.
        boost::lock_guard<boost::mutex> guard(m_servicesMutex);
        pool = std::move(m_pool);
    }
    if (pool) {
        pool->stopThreads();
        pool.reset();
    }
    // m_schedule has no lock of its own, so it is cleared after the pool's threads, which read it
    // in runHandler, have been stopped.
    removeEventLoopScheduleFunction();
}

}  // namespace quorlane
