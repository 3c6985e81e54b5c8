/*
 * Implements both ends of the log service. The client packs its arguments into a message and sends
 * it: log lines go out one-way, while getServiceDescriptor() registers a result object with the
 * broker and waits until it is completed. The processor maps function ids to handlers that read
 * the arguments, check the service id and call the service method. Both ends hold m_lock in shared
 * mode while they look at their disposed or registered state. Messages are built in a fixed order:
 * header, argument or result struct, message end.
 */
#include "quorlane/logging/RpcLogService.h"

#include "quorlane/locks/RpcLockGuard.h"
#include "quorlane/protocol/RpcProtocol.h"

namespace quorlane {
namespace logging {

using exceptions::RpcErrorCode;
using exceptions::RpcException;
using protocol::RpcMessageHeader;
using protocol::RpcMessageType;
using protocol::RpcProtocol;
using transport::RpcMessageBuffer;
using Buffer = std::shared_ptr<RpcMessageBuffer>;
namespace params = RpcLogServiceParameters;

namespace {

// Starts a message in a new buffer. The caller still has to write the struct and then call
// writeMessageEnd() before sending.
Buffer beginMessage(RpcProtocol& protocol, int32_t serviceId, int32_t functionId, RpcMessageType::type type,
                    int32_t sequenceId) {
    auto buffer = std::make_shared<RpcMessageBuffer>();
    RpcMessageHeader header;
    header.serviceId = serviceId;
    header.functionId = functionId;
    header.messageType = type;
    header.sequenceId = sequenceId;
    protocol.writeMessageBegin(*buffer, header);
    return buffer;
}

}  // namespace

std::shared_ptr<RpcClient> RpcLogServiceClient::Factory::create(
    const std::shared_ptr<RpcServiceBroker>& broker, const std::string& uri,
    const std::shared_ptr<locks::ILockable>& lock) const {
    return std::make_shared<RpcLogServiceClient>(broker, uri, lock);
}

RpcLogServiceClient::RpcLogServiceClient(const std::shared_ptr<RpcServiceBroker>& broker,
                                         const std::string& uri,
                                         const std::shared_ptr<locks::ILockable>& lock)
    : RpcClient(broker, uri, lock) {}

std::shared_ptr<RpcLogServiceClient> RpcLogServiceClient::createClient(
    const std::shared_ptr<RpcServiceBroker>& broker, const std::string& uri, const Factory& factory,
    const std::shared_ptr<locks::ILockable>& lock) {
    return RpcClient::createClient<RpcLogServiceClient>(broker, utility::RpcUri(uri), lock, factory);
}

std::shared_ptr<RpcLogServiceClient> RpcLogServiceClient::createClient(
    const std::shared_ptr<RpcServiceBroker>& broker, const std::string& uri,
    const std::shared_ptr<locks::ILockable>& lock) {
    // The temporary Factory lives until this call returns, so the reference to it is good only for
    // that long.
    return createClient(broker, uri, Factory(), lock);
}

std::shared_ptr<RpcLogServiceClient> RpcLogServiceClient::createClient(
    const std::shared_ptr<RpcServiceBroker>& broker, const RpcServiceReference& reference,
    const Factory& factory, const std::shared_ptr<locks::ILockable>& lock) {
    return RpcClient::createClient<RpcLogServiceClient>(broker, reference, kLogServiceType, lock, factory);
}

std::shared_ptr<RpcLogServiceClient> RpcLogServiceClient::createClient(
    const std::shared_ptr<RpcServiceBroker>& broker, const RpcServiceReference& reference,
    const std::shared_ptr<locks::ILockable>& lock) {
    return createClient(broker, reference, Factory(), lock);
}

// Asks the server for its descriptor, so on a connected transport it blocks for a full call. True
// only when the reply names kLogServiceType; the version is not compared, and any RpcException
// from the call counts as false.
bool RpcLogServiceClient::verifyClient() {
    if (m_transport->getState() != transport::RpcTransportState::CONNECTED) {
        return false;
    }
    try {
        return getServiceDescriptor().serviceType == kLogServiceType;
    } catch (const RpcException&) {
        return false;
    }
}

// Sends without registering a request, so there is no reply to wait for and a failure on the
// server is not reported back. An RpcException raised on this side, such as E_OBJECT_DISPOSED,
// goes to the caller.
void RpcLogServiceClient::sendOneway(int32_t functionId, const protocol::RpcBase& args) {
    int32_t sequenceId;
    {
        // The lock covers only the disposed check and the sequence id. Encoding and sending run
        // without it, so a slow send does not hold up a thread that wants the exclusive lock.
        locks::RpcSharedLockGuard guard(*m_lock);
        if (m_disposed) {
            throw RpcException(RpcErrorCode::E_OBJECT_DISPOSED);
        }
        sequenceId = m_broker->generateSequenceId();
    }
    RpcProtocol& protocol = *m_transport->getProtocol();
    Buffer buffer = beginMessage(protocol, m_serviceId, functionId, RpcMessageType::ONEWAY, sequenceId);
    args.write(*buffer, &protocol);
    protocol.writeMessageEnd(*buffer);
    m_transport->sendMessage(buffer);
}

void RpcLogServiceClient::send_logString(const std::string& timestamp, const RpcLogLevel::type& level,
                                         const std::string& tag, const std::string& message) {
    params::logString_args args;
    args.timestamp = timestamp;
    args.level = level;
    args.tag = tag;
    args.message = message;
    // Assigning a member does not set its __isset flag, so the flags are set by hand, for empty
    // strings too.
    args.__isset.timestamp = args.__isset.level = args.__isset.tag = args.__isset.message = true;
    sendOneway(kLogServiceLogString, args);
}

void RpcLogServiceClient::send_logBinary(const std::string& timestamp, const RpcLogLevel::type& level,
                                         const std::string& tag, const std::vector<uint8_t>& data) {
    params::logBinary_args args;
    args.timestamp = timestamp;
    args.level = level;
    args.tag = tag;
    args.binaryStream = data;
    args.__isset.timestamp = args.__isset.level = args.__isset.tag = args.__isset.binaryStream = true;
    sendOneway(kLogServiceLogBinary, args);
}

void RpcLogServiceClient::logString(const std::string& timestamp, const RpcLogLevel::type& level,
                                    const std::string& tag, const std::string& message) {
    send_logString(timestamp, level, tag, message);
}

void RpcLogServiceClient::logBinary(const std::string& timestamp, const RpcLogLevel::type& level,
                                    const std::string& tag, const std::vector<uint8_t>& data) {
    send_logBinary(timestamp, level, tag, data);
}

// Starts the call and returns without waiting for the reply. A disposed client throws from here;
// once the request is registered, an RpcException completes the result instead, so the caller
// learns of it from the result.
std::shared_ptr<RpcLogServiceClient::DescriptorResult> RpcLogServiceClient::send_getServiceDescriptor(
    DescriptorCallback onSuccess, RpcAsyncResult::ErrorCallback onError) {
    std::shared_ptr<DescriptorResult> result;
    int32_t sequenceId;
    {
        locks::RpcSharedLockGuard guard(*m_lock);
        if (m_disposed) {
            throw RpcException(RpcErrorCode::E_OBJECT_DISPOSED);
        }
        // shared_from_this() needs a client owned by a shared_ptr, which the make_shared in
        // Factory::create provides.
        result = std::make_shared<DescriptorResult>(shared_from_this(), &decode_getServiceDescriptor,
                                                    std::move(onSuccess), std::move(onError), nullptr);
        // Registered before the message is sent, as the reply could otherwise arrive before the
        // broker knows its sequence id.
        sequenceId = m_broker->generateSequenceIdAndInsertRequest(result);
    }
    try {
        RpcProtocol& protocol = *m_transport->getProtocol();
        Buffer buffer = beginMessage(protocol, m_serviceId, kLogServiceGetServiceDescriptor,
                                     RpcMessageType::CALL, sequenceId);
        params::getServiceDescriptor_args().write(*buffer, &protocol);
        protocol.writeMessageEnd(*buffer);
        m_transport->sendMessage(buffer);
        result->startTimeout(kCallTimeoutMs);
    } catch (const RpcException& e) {
        // The request leaves the broker first, since no reply is expected for it any more; then
        // the result is completed, so that a waiting caller wakes.
        m_broker->removeRequest(result);
        result->postCompletedWithRpcError(e);
    }
    return result;
}

std::shared_ptr<RpcLogServiceClient::DescriptorResult> RpcLogServiceClient::send_getServiceDescriptor() {
    return send_getServiceDescriptor(nullptr, nullptr);
}

// Blocks until the result is complete. A stored RpcException is thrown again here, in the caller's
// thread; an end state other than success or error gives E_OPERATION_MISSING_RESULT.
RpcServiceDescriptor RpcLogServiceClient::recv_getServiceDescriptor(
    const std::shared_ptr<DescriptorResult>& result) {
    int32_t state = result->waitForCompletion();
    if (state == RpcAsyncResult::kSuccess) {
        return result->result.success;
    }
    if (state == RpcAsyncResult::kRpcError) {
        throw RpcException(result->getLastError());
    }
    throw RpcException(RpcErrorCode::E_OPERATION_MISSING_RESULT);
}

RpcServiceDescriptor RpcLogServiceClient::getServiceDescriptor() {
    return recv_getServiceDescriptor(send_getServiceDescriptor());
}

// Passed to the result object by send_getServiceDescriptor(). It completes the result in one of
// four ways: wrong result type, decoding error, success, or a reply without the success field.
void RpcLogServiceClient::decode_getServiceDescriptor(
    const Buffer& buffer, const RpcMessageHeader&, const std::shared_ptr<transport::RpcTransport>& transport,
    const std::shared_ptr<RpcAsyncResult>& result) {
    auto typed = std::dynamic_pointer_cast<DescriptorResult>(result);
    if (!typed) {
        RpcException error(RpcErrorCode::E_CLIENT_ASYNCRESULT_TYPE_INVALID);
        result->setCompletedWithRpcError(error);
        return;
    }
    // The reply is read straight into the shared result object, so its mutex is held meanwhile.
    boost::unique_lock<boost::mutex> lock(typed->getMutex());
    try {
        typed->result.read(*buffer, transport->getProtocol().get());
        transport->getProtocol()->readMessageEnd(*buffer);
    } catch (RpcException& e) {
        // The error completion is not handed the lock, as the success one is, so the mutex is
        // released first.
        lock.unlock();
        typed->setCompletedWithRpcError(e);
        return;
    }
    if (typed->result.__isset.success) {
        typed->setCompletedWithSuccess(lock, typed->result.success);
        return;
    }
    lock.unlock();
    RpcException missing(RpcErrorCode::E_OPERATION_MISSING_RESULT);
    typed->setCompletedWithRpcError(missing);
}

RpcLogServiceProcessor::RpcLogServiceProcessor(const std::shared_ptr<RpcServiceBroker>& broker,
                                               const std::shared_ptr<locks::ILockable>& lock)
    : RpcServiceProcessor(broker, lock) {
    using namespace std::placeholders;
    // The handlers hold a plain this pointer, so they must not be called after the processor is
    // gone.
    m_handlers[kLogServiceGetServiceDescriptor] = {
        0, std::bind(&RpcLogServiceProcessor::process_getServiceDescriptor, this, _1, _2, _3, _4)};
    m_handlers[kLogServiceLogString] = {
        0, std::bind(&RpcLogServiceProcessor::process_logString, this, _1, _2, _3, _4)};
    m_handlers[kLogServiceLogBinary] = {
        0, std::bind(&RpcLogServiceProcessor::process_logBinary, this, _1, _2, _3, _4)};
}

RpcServiceDescriptor RpcLogServiceProcessor::getServiceDescriptor(const RpcCallContext&) {
    return RpcServiceDescriptor(kLogServiceType, kLogServiceVersion);
}

// Call with m_lock held, as the three handlers do: a change made under the exclusive lock then
// cannot fall between this check and the service call.
bool RpcLogServiceProcessor::serves(int serviceId) {
    return m_registered && serviceId == m_serviceId;
}

void RpcLogServiceProcessor::process_getServiceDescriptor(int sequenceId, int serviceId,
                                                          const RpcCallContext& context,
                                                          const Buffer& buffer) {
    // The arguments are read to the end of the message before the service id is checked, even if
    // the id turns out to be unknown.
    RpcProtocol* in = context.transport->getProtocol().get();
    params::getServiceDescriptor_args args;
    args.read(*buffer, in);
    in->readMessageEnd(*buffer);
    params::getServiceDescriptor_result result;
    {
        // Only the check and the service call are locked; the reply is encoded and sent after the
        // release.
        locks::RpcSharedLockGuard guard(*m_lock);
        if (serves(serviceId)) {
            result.success = getServiceDescriptor(context);
            result.__isset.success = true;
        }
    }
    if (!result.__isset.success) {
        sendUnknownServiceException(serviceId, kLogServiceGetServiceDescriptor, sequenceId,
                                    context.baseTransport);
        return;
    }
    RpcProtocol& out = *context.baseTransport->getProtocol();
    // The reply repeats the sequence id of the request, which ties it to the result registered on
    // the client side.
    Buffer reply =
        beginMessage(out, serviceId, kLogServiceGetServiceDescriptor, RpcMessageType::REPLY, sequenceId);
    result.write(*reply, &out);
    out.writeMessageEnd(*reply);
    context.baseTransport->sendMessage(reply);
}

// The sequence id is unused because a one-way call has no reply; a line for a service id not
// served here is dropped without notice.
void RpcLogServiceProcessor::process_logString(int, int serviceId, const RpcCallContext& context,
                                               const Buffer& buffer) {
    RpcProtocol* in = context.transport->getProtocol().get();
    params::logString_args args;
    args.read(*buffer, in);
    in->readMessageEnd(*buffer);
    locks::RpcSharedLockGuard guard(*m_lock);
    if (serves(serviceId)) {
        logString(args.timestamp, args.level, args.tag, args.message, context);
    }
}

void RpcLogServiceProcessor::process_logBinary(int, int serviceId, const RpcCallContext& context,
                                               const Buffer& buffer) {
    RpcProtocol* in = context.transport->getProtocol().get();
    params::logBinary_args args;
    args.read(*buffer, in);
    in->readMessageEnd(*buffer);
    // Held for the whole service call, so a slow logBinary() delays threads waiting for the
    // exclusive lock.
    locks::RpcSharedLockGuard guard(*m_lock);
    if (serves(serviceId)) {
        logBinary(args.timestamp, args.level, args.tag, args.binaryStream, context);
    }
}

}  // namespace logging
}  // namespace quorlane
