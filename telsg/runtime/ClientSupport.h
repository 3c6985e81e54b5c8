#pragma once

// Shared steps of the generated clients: sending a call, decoding its reply by the shape of the
// method's result structure, waiting for the outcome, receiving an event, verifying the peer.
// Included by the generated client .cpp files only.

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "quorlane/RpcAsyncResult.h"
#include "quorlane/RpcClient.h"
#include "quorlane/RpcSpecificAsyncResult.h"
#include "telsg/runtime/FieldCodec.h"

namespace telsg {
namespace client {

using BufferPtr = std::shared_ptr<quorlane::transport::RpcMessageBuffer>;
using quorlane::exceptions::RpcErrorCode;
using quorlane::exceptions::RpcException;

// Members of a result structure: success (0), x0 (50), x1 (51).
template <class R, class = void>
struct HasSuccess : std::false_type {};
template <class R>
struct HasSuccess<R, std::void_t<decltype(std::declval<R&>().success)>> : std::true_type {};
template <class R, class = void>
struct HasX0 : std::false_type {};
template <class R>
struct HasX0<R, std::void_t<decltype(std::declval<R&>().x0)>> : std::true_type {};
template <class R, class = void>
struct HasX1 : std::false_type {};
template <class R>
struct HasX1<R, std::void_t<decltype(std::declval<R&>().x1)>> : std::true_type {};

// E_OBJECT_DISPOSED for a disposed client; else registers result under a new sequence id.
int32_t registerCall(quorlane::RpcClient& client, const std::shared_ptr<quorlane::RpcAsyncResult>& result);

// Writes and sends the call message; a RpcException withdraws the call and completes it with a
// copy of the error on the transport's I/O service.
void transmit(quorlane::RpcClient& client, const std::shared_ptr<quorlane::RpcAsyncResult>& result,
              int32_t functionId, int32_t sequenceId, unsigned timeoutMs,
              void (*writeBody)(codec::FieldWriter&, const void*), const void* arguments);

// One call: the pending result, registered and sent. writeBody(FieldWriter&) writes every argument.
template <class Result, class Callback, class Body>
std::shared_ptr<Result> send(quorlane::RpcClient& client, int32_t functionId,
                             quorlane::RpcAsyncResult::ReplyReader decode, Callback onSuccess,
                             quorlane::RpcAsyncResult::ErrorCallback onError, void* userData,
                             unsigned timeoutMs, const Body& writeBody) {
    std::shared_ptr<Result> result;
    int32_t sequenceId;
    {
        quorlane::locks::RpcSharedLockGuard guard(*client.getLock());
        if (client.isDisposed()) {
            throw RpcException(RpcErrorCode::E_OBJECT_DISPOSED);
        }
        result = std::make_shared<Result>(client.shared_from_this(), decode, onSuccess, std::move(onError),
                                          userData);
        sequenceId = registerCall(client, result);
    }
    transmit(
        client, result, functionId, sequenceId, timeoutMs,
        [](codec::FieldWriter& w, const void* body) { (*static_cast<const Body*>(body))(w); }, &writeBody);
    return result;
}

// Completes result by its reply structure: a value method succeeds with success, else fails with
// x0, x1 or E_OPERATION_MISSING_RESULT; a void method fails with x0 or x1, else succeeds.
template <class Result>
void complete(Result& result, boost::unique_lock<boost::mutex>& lock) {
    using R = decltype(result.result);
    auto& reply = result.result;
    if constexpr (HasSuccess<R>::value) {
        if (reply.isset.success) {
            result.setCompletedWithSuccess(lock, reply.success);
            return;
        }
    }
    if constexpr (HasX0<R>::value) {
        if (reply.isset.x0) {
            result.setCompletedWithAppError(lock, reply.x0);
            return;
        }
    }
    if constexpr (HasX1<R>::value) {
        if (reply.isset.x1) {
            result.setCompletedWithAppError(lock, reply.x1);
            return;
        }
    }
    if constexpr (HasSuccess<R>::value) {
        lock.unlock();
        RpcException missing(RpcErrorCode::E_OPERATION_MISSING_RESULT);
        result.setCompletedWithRpcError(missing);
    } else {
        result.setCompletedWithSuccess(lock);
    }
}

// The decode function of a method: reads the reply into the pending result and completes it;
// a RpcException (wrong result type, unreadable reply) completes it with that error.
template <class Result>
void decodeReply(const BufferPtr& buffer, const std::shared_ptr<quorlane::transport::RpcTransport>& transport,
                 const std::shared_ptr<quorlane::RpcAsyncResult>& pending) {
    try {
        std::shared_ptr<Result> typed = std::dynamic_pointer_cast<Result>(pending);
        if (!typed) {
            throw RpcException(RpcErrorCode::E_CLIENT_ASYNCRESULT_TYPE_INVALID);
        }
        boost::unique_lock<boost::mutex> lock(typed->getMutex());
        quorlane::protocol::RpcProtocol* protocol = transport->getProtocol().get();
        typed->result.read(*buffer, protocol);
        protocol->readMessageEnd(*buffer);
        complete(*typed, lock);
    } catch (RpcException& error) {
        pending->setCompletedWithRpcError(error);
    }
}

// Waits for the outcome: the value, a copy of the declared exception, the library error, or
// E_OPERATION_MISSING_RESULT. std::logic_error on the thread that must deliver the outcome.
template <class Callback, class R, class V>
V receive(const std::shared_ptr<quorlane::RpcSpecificAsyncResult<Callback, R, V>>& result) {
    int32_t state = result->waitForCompletion();
    if (state == quorlane::RpcAsyncResult::kSuccess) {
        if constexpr (std::is_void<V>::value) {
            return;
        } else {
            return result->result.success;
        }
    }
    if (state == quorlane::RpcAsyncResult::kAppError) {
        if constexpr (HasX0<R>::value) {
            if (result->result.isset.x0) {
                throw result->result.x0;
            }
        }
        if constexpr (HasX1<R>::value) {
            if (result->result.isset.x1) {
                throw result->result.x1;
            }
        }
    }
    if (state == quorlane::RpcAsyncResult::kRpcError) {
        throw RpcException(result->getLastError());
    }
    throw RpcException(RpcErrorCode::E_OPERATION_MISSING_RESULT);
}

// An event handler: reads Args, then hands them to deliver(args) under the client's shared lock
// unless the client is disposed.
template <class Args, class Deliver>
void receiveEvent(quorlane::RpcClient& client, const quorlane::RpcCallContext& context,
                  const BufferPtr& buffer, Deliver&& deliver) {
    Args args;
    quorlane::protocol::RpcProtocol* protocol = context.transport->getProtocol().get();
    args.read(*buffer, protocol);
    protocol->readMessageEnd(*buffer);
    quorlane::locks::RpcSharedLockGuard guard(*client.getLock());
    if (!client.isDisposed()) {
        deliver(args);
    }
}

// verifyClient: connected, and the peer's getServiceDescriptor names serviceType.
bool verifyPeer(quorlane::RpcClient& client, const std::function<quorlane::RpcServiceDescriptor()>& describe,
                const char* serviceType);

}  // namespace client
}  // namespace telsg
