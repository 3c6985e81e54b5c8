/*
 * Decodes incoming calls, answers them and passes events on for the processors. A call's arguments
 * are decoded first, then the registration is checked under the processor's lock, and only then is
 * a result produced. Replies follow one order: header, fields, field stop, message end, send.
 * Sends made here happen outside the processor's lock, and a failed send of a reply is dropped.
 */
#include "telsg/runtime/ServerSupport.h"

#include "quorlane/RpcServiceBroker.h"
#include "quorlane/protocol/RpcMessageHeader.h"
#include "telsg/runtime/MessageSupport.h"

namespace telsg {
namespace server {

using quorlane::exceptions::RpcException;
using quorlane::protocol::RpcMessageType;

bool decodeArguments(quorlane::protocol::RpcBase& args, int32_t functionId, int sequenceId, int serviceId,
                     const quorlane::RpcCallContext& context, quorlane::transport::RpcMessageBuffer& buffer) {
    quorlane::protocol::RpcProtocol* protocol = context.transport->getProtocol().get();
    try {
        args.read(buffer, protocol);
        protocol->readMessageEnd(buffer);
    } catch (const RpcException& error) {
        // The ids of the call go back with the error so that the caller can match it; false then
        // tells the calling function that the answer is already out and it must send nothing more.
        quorlane::RpcServiceProcessor::sendServiceException(serviceId, functionId, sequenceId,
                                                            context.baseTransport, error);
        return false;
    }
    return true;
}

// Both conditions count: a registered processor still refuses a call addressed to another service
// id.
bool serves(const quorlane::RpcServiceProcessor& processor, int serviceId) {
    return processor.isRegistered() && processor.getServiceId() == serviceId;
}

namespace {

// The arguments of getServiceDescriptor: no field.
class NoArguments : public quorlane::protocol::RpcBase {
public:
    void read(quorlane::transport::RpcMessageBuffer& buffer,
              quorlane::protocol::RpcProtocol* protocol) override {
        // No id is accepted, as the call has no arguments; the read is still needed to move the
        // buffer on to the message end.
        codec::readFields(buffer, protocol, false, [](codec::FieldReader&) { return false; });
    }
    void write(quorlane::transport::RpcMessageBuffer& buffer,
               quorlane::protocol::RpcProtocol* protocol) const override {
        protocol->writeFieldStop(buffer);
    }
};

}  // namespace

void answerServiceDescriptor(quorlane::RpcServiceProcessor& processor, int32_t functionId, int sequenceId,
                             int serviceId, const quorlane::RpcCallContext& context,
                             const BufferPtr& buffer) {
    NoArguments args;
    if (!decodeArguments(args, functionId, sequenceId, serviceId, context, *buffer)) {
        return;
    }
    quorlane::protocol::RpcProtocol& protocol = *context.baseTransport->getProtocol();
    BufferPtr message = message::begin(protocol, serviceId, functionId, RpcMessageType::REPLY, sequenceId);
    quorlane::RpcServiceDescriptor descriptor;
    bool served;
    {
        // The check and the copy of the descriptor share one hold of the lock, so the descriptor
        // belongs to the state that was checked. The guard ends before anything is sent, which
        // keeps a slow transport from holding up the lock.
        quorlane::locks::RpcSharedLockGuard guard(*processor.getLock());
        served = serves(processor, serviceId);
        if (served) {
            descriptor = processor.getServiceDescriptor(context);
        }
    }
    // The reply begun above is simply released unsent here; the exception goes out as a message of
    // its own.
    if (!served) {
        quorlane::RpcServiceProcessor::sendUnknownServiceException(serviceId, functionId, sequenceId,
                                                                   context.baseTransport);
        return;
    }
    codec::FieldWriter w(*message, &protocol, nullptr);
    w.field("success", 0, descriptor, true);
    w.finish();
    protocol.writeMessageEnd(*message);
    message::sendDropping(*context.baseTransport, message);
}

void reply(const quorlane::RpcDeferredResponse& response, int32_t functionId,
           void (*writeBody)(codec::FieldWriter&, const void*), const void* value) {
    // This copy of the pointer keeps the transport, and with it the protocol reference below,
    // alive until the send is over.
    std::shared_ptr<quorlane::transport::RpcBaseTransport> transport = response.transport;
    quorlane::protocol::RpcProtocol& protocol = *transport->getProtocol();
    BufferPtr message =
        message::begin(protocol, response.serviceId, functionId, RpcMessageType::REPLY, response.sequenceId);
    codec::FieldWriter w(*message, &protocol, nullptr);
    if (writeBody) {
        // Called before reply returns, so value may point to a local of the caller, as replyField
        // does with its Field.
        writeBody(w, value);
    }
    w.finish();
    protocol.writeMessageEnd(*message);
    message::sendDropping(*transport, message);
}

void replyEmpty(const quorlane::RpcDeferredResponse& response, int32_t functionId) {
    reply(response, functionId, nullptr, nullptr);
}

void raiseEvent(quorlane::RpcServiceProcessor& processor, int32_t eventId, int32_t target, int32_t level,
                quorlane::protocol::RpcBase& args) {
    quorlane::locks::ILockable& lock = *processor.getLock();
    // Registration and id are read in one hold of the lock, which is released before dispatchEvent
    // so that the broker never runs under it.
    lock.enterTempLock();
    bool registered = processor.isRegistered();
    int32_t serviceId = processor.getServiceId();
    lock.exitTempLock();
    if (registered) {
        processor.getBroker()->dispatchEvent(serviceId, eventId, target, level, &args);
    }
}

}  // namespace server
}  // namespace telsg
