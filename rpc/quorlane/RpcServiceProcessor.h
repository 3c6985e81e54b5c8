#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "quorlane/RpcCallContext.h"
#include "quorlane/RpcServiceDescriptor.h"
#include "quorlane/exceptions/RpcException.h"
#include "quorlane/locks/ILockable.h"
#include "quorlane/locks/RpcLockGuard.h"

namespace quorlane {

class RpcServiceBroker;

// One entry of a processor's handler table: required level (0 = any transport) and the handler.
struct RpcProcessFunctionDescriptor {
    int32_t level = 0;
    RpcHandlerFunction function;
};

// Base of generated service processors: registration under a service id in the broker and the
// table function id -> handler that the broker's dispatch uses. Owned by std::shared_ptr.
class RpcServiceProcessor : public std::enable_shared_from_this<RpcServiceProcessor> {
public:
    // lock: given, else the broker's default lock, else a new RpcReadWriteLockable.
    RpcServiceProcessor(const std::shared_ptr<RpcServiceBroker>& broker,
                        const std::shared_ptr<locks::ILockable>& lock);
    virtual RpcServiceDescriptor getServiceDescriptor(const RpcCallContext& context) = 0;
    // Unregisters.
    virtual ~RpcServiceProcessor();
    // Type and version, plus "same://#<id>" while registered.
    virtual RpcServiceReference getReference(const RpcCallContext& context);

    // Fixed id: E_BROKER_SERVICE_ID_ALREADY_IN_USE when taken. Already registered: the current id.
    int32_t registerService(int32_t id);
    // Generated id from 0x80000000 upward: E_BROKER_MAX_SERVICES_REGISTERED when none is left.
    int32_t registerService();
    // Waits for running calls (they hold the lock shared).
    void unregisterService();

    bool isRegistered() const { return m_registered; }
    int32_t getServiceId() const { return m_serviceId; }
    const std::shared_ptr<locks::ILockable>& getLock() const { return m_lock; }
    const std::shared_ptr<RpcServiceBroker>& getBroker() const { return m_broker; }
    // Filled by the derived constructor; read-only afterwards.
    const std::map<int32_t, RpcProcessFunctionDescriptor>& getHandlerTable() const { return m_handlers; }

    // Sends an exception reply (type 3) with the given ids; a RpcException on the way is swallowed.
    static void sendServiceException(int serviceId, int functionId, int sequenceId,
                                     const std::shared_ptr<transport::RpcBaseTransport>& transport,
                                     const exceptions::RpcException& exception);
    // 512 "Service with ID <id> was not found".
    static void sendUnknownServiceException(int serviceId, int functionId, int sequenceId,
                                            const std::shared_ptr<transport::RpcBaseTransport>& transport);
    // 513 "Invalid method id: '<id>'".
    static void sendUnknownMethodException(int serviceId, int functionId, int sequenceId,
                                           const std::shared_ptr<transport::RpcBaseTransport>& transport);
    // 516, empty message.
    static void sendNotAuthorizedException(int serviceId, int functionId, int sequenceId,
                                           const std::shared_ptr<transport::RpcBaseTransport>& transport);

protected:
    template <typename GetId>
    int32_t registerWith(GetId getId);

    std::shared_ptr<locks::ILockable> m_lock;
    bool m_registered;
    std::map<int32_t, RpcProcessFunctionDescriptor> m_handlers;
    std::shared_ptr<RpcServiceBroker> m_broker;
    int32_t m_serviceId;
};

}  // namespace quorlane
