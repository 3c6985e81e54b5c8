/*
 * Enters service processors in the broker's service table and removes them again, describes them
 * as references, and sends exception replies for calls that cannot be served. Registration state
 * is guarded by the processor's own lock, the broker's table by m_servicesMutex; where both are
 * needed, the processor lock is taken first. The reply helpers are static and need no processor,
 * which lets them answer calls for ids that have none.
 */
#include "quorlane/RpcServiceProcessor.h"

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/locks/RpcReadWriteLockable.h"

namespace quorlane {

using exceptions::RpcErrorCode;
using exceptions::RpcException;

RpcServiceProcessor::RpcServiceProcessor(const std::shared_ptr<RpcServiceBroker>& broker,
                                         const std::shared_ptr<locks::ILockable>& lock)
    : m_lock(lock), m_registered(false), m_broker(broker), m_serviceId(-1) {
    if (!m_lock && broker) {
        m_lock = broker->getDefaultLock();
    }
    // From here on m_lock is non-null, and the other methods dereference it unchecked.
    if (!m_lock) {
        m_lock = std::make_shared<locks::RpcReadWriteLockable>();
    }
}

RpcServiceProcessor::~RpcServiceProcessor() {
    unregisterService();
}

// Shared body of both registerService forms, which differ only in getId. The id is chosen and
// entered under one hold of m_servicesMutex, so two processors cannot be given the same free id.
// getId must therefore not lock that mutex itself. A broker is required here, although the
// constructor accepts null.
template <typename GetId>
int32_t RpcServiceProcessor::registerWith(GetId getId) {
    locks::RpcExclusiveLockGuard lockGuard(*m_lock);
    if (m_registered) {
        return m_serviceId;
    }
    // The table gets a weak pointer, so registration does not keep the processor alive. The
    // processor must already be owned by a std::shared_ptr, which rules out registering from a
    // constructor.
    std::weak_ptr<RpcServiceProcessor> self = shared_from_this();
    boost::lock_guard<boost::mutex> guard(m_broker->m_servicesMutex);
    // If getId throws, neither the table nor the members have changed, and registration can be
    // tried again.
    int32_t id = getId();
    m_serviceId = id;
    m_broker->m_services[id] = self;
    m_registered = true;
    return id;
}

int32_t RpcServiceProcessor::registerService(int32_t id) {
    return registerWith([this, id] { return m_broker->generateServiceId(id); });
}

int32_t RpcServiceProcessor::registerService() {
    return registerWith([this] { return m_broker->generateServiceId(); });
}

// Safe to repeat: the destructor calls it even after an explicit unregister. m_serviceId keeps its
// old value, so only m_registered tells whether the id is in force.
void RpcServiceProcessor::unregisterService() {
    locks::RpcExclusiveLockGuard lockGuard(*m_lock);
    if (!m_registered) {
        return;
    }
    boost::lock_guard<boost::mutex> guard(m_broker->m_servicesMutex);
    m_broker->m_services.erase(m_serviceId);
    m_registered = false;
}

RpcServiceReference RpcServiceProcessor::getReference(const RpcCallContext& context) {
    RpcServiceReference reference;
    // The virtual call is made before the lock is taken, so an override may lock it itself.
    reference.serviceDescriptor = getServiceDescriptor(context);
    locks::RpcSharedLockGuard lockGuard(*m_lock);
    // The "same" URI names no server; completeServerUris later fills in the real one. An
    // unregistered processor yields an empty URI list.
    if (m_registered) {
        utility::RpcUri same;
        same.scheme = "same";
        same.fragment = std::to_string(m_serviceId);
        reference.serviceUris.push_back(same);
    }
    return reference;
}

void RpcServiceProcessor::sendServiceException(int serviceId, int functionId, int sequenceId,
                                               const std::shared_ptr<transport::RpcBaseTransport>& transport,
                                               const RpcException& exception) {
    try {
        auto buffer = std::make_shared<transport::RpcMessageBuffer>();
        // The ids are those of the refused call, so the reply can be matched to it.
        protocol::RpcMessageHeader header;
        header.serviceId = serviceId;
        header.functionId = functionId;
        header.messageType = protocol::RpcMessageType::EXCEPTION;
        header.sequenceId = sequenceId;
        protocol::RpcProtocol* protocol = transport->getProtocol().get();
        protocol->writeMessageBegin(*buffer, header);
        exception.write(*buffer, protocol);
        protocol->writeMessageEnd(*buffer);
        transport->sendMessage(buffer);
    } catch (const RpcException&) {
        // The refused call stays unanswered.
    }
}

void RpcServiceProcessor::sendUnknownServiceException(
    int serviceId, int functionId, int sequenceId,
    const std::shared_ptr<transport::RpcBaseTransport>& transport) {
    sendServiceException(serviceId, functionId, sequenceId, transport,
                         RpcException(RpcErrorCode::E_CALLRESULT_UNKOWN_SERVICE,
                                      "Service with ID " + std::to_string(serviceId) + " was not found"));
}

void RpcServiceProcessor::sendUnknownMethodException(
    int serviceId, int functionId, int sequenceId,
    const std::shared_ptr<transport::RpcBaseTransport>& transport) {
    sendServiceException(serviceId, functionId, sequenceId, transport,
                         RpcException(RpcErrorCode::E_CALLRESULT_UNKNOWN_METHOD,
                                      "Invalid method id: '" + std::to_string(functionId) + "'"));
}

void RpcServiceProcessor::sendNotAuthorizedException(
    int serviceId, int functionId, int sequenceId,
    const std::shared_ptr<transport::RpcBaseTransport>& transport) {
    sendServiceException(serviceId, functionId, sequenceId, transport,
                         RpcException(RpcErrorCode::E_CALLRESULT_NOT_AUTHORIZED));
}

}  // namespace quorlane
