#pragma once

// Shared steps of the generated processors: decoding and serving a call, answering through a
// deferred response, raising an event. Included by the generated processor .cpp files only.

#include <cstdint>
#include <memory>

#include "quorlane/RpcDeferredResponse.h"
#include "quorlane/RpcServiceProcessor.h"
#include "telsg/runtime/FieldCodec.h"

namespace telsg {
namespace server {

using BufferPtr = std::shared_ptr<quorlane::transport::RpcMessageBuffer>;

// Reads a call's arguments and the message end. An undecodable call is answered with an
// exception reply carrying the decoding error (code and message); then false.
bool decodeArguments(quorlane::protocol::RpcBase& args, int32_t functionId, int sequenceId, int serviceId,
                     const quorlane::RpcCallContext& context, quorlane::transport::RpcMessageBuffer& buffer);

// True when the processor is registered under serviceId; the caller holds its lock shared.
bool serves(const quorlane::RpcServiceProcessor& processor, int serviceId);

// Decodes Args, then under the processor's shared lock hands them with a deferred response to
// call(args, response) when the processor serves serviceId; else answers 512 after the lock.
template <class Args, class Call>
void handleCall(quorlane::RpcServiceProcessor& processor, int32_t functionId, int sequenceId, int serviceId,
                const quorlane::RpcCallContext& context, const BufferPtr& buffer, Call&& call) {
    Args args;
    if (!decodeArguments(args, functionId, sequenceId, serviceId, context, *buffer)) {
        return;
    }
    {
        quorlane::locks::RpcSharedLockGuard guard(*processor.getLock());
        if (serves(processor, serviceId)) {
            call(args, quorlane::RpcDeferredResponse{serviceId, sequenceId, context.baseTransport});
            return;
        }
    }
    quorlane::RpcServiceProcessor::sendUnknownServiceException(serviceId, functionId, sequenceId,
                                                               context.baseTransport);
}

// getServiceDescriptor, answered at once by the processor with its own descriptor.
void answerServiceDescriptor(quorlane::RpcServiceProcessor& processor, int32_t functionId, int sequenceId,
                             int serviceId, const quorlane::RpcCallContext& context, const BufferPtr& buffer);

// A reply (type 2) with the ids of the response and the body written by writeBody(FieldWriter&),
// then the field stop. A RpcException of the send is dropped: the caller is gone.
void reply(const quorlane::RpcDeferredResponse& response, int32_t functionId,
           void (*writeBody)(codec::FieldWriter&, const void*), const void* value);

// Success of a void method: the field stop alone.
void replyEmpty(const quorlane::RpcDeferredResponse& response, int32_t functionId);

// One result field: "success" (0) with the value, or "x0" (50) / "x1" (51) with an exception.
template <class T>
void replyField(const quorlane::RpcDeferredResponse& response, int32_t functionId, const char* name,
                int16_t id, const T& value) {
    struct Field {
        const char* name;
        int16_t id;
        const T& value;
    } field{name, id, value};
    reply(
        response, functionId,
        [](codec::FieldWriter& w, const void* f) {
            const Field& one = *static_cast<const Field*>(f);
            w.field(one.name, one.id, one.value, true);
        },
        &field);
}

// Sends the event through the broker while the processor is registered; dropped otherwise.
void raiseEvent(quorlane::RpcServiceProcessor& processor, int32_t eventId, int32_t target, int32_t level,
                quorlane::protocol::RpcBase& args);

}  // namespace server
}  // namespace telsg
