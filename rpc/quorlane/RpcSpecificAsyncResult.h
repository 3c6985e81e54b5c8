/*
 * Completes an asynchronous call successfully and delivers its decoded value to a typed callback.
 * Completion is first recorded under the caller's lock, then the callback is run or scheduled
 * through the base class, holding the client's lock shared while it executes. A specialisation
 * covers methods without a return value.
 */
#pragma once

#include "quorlane/RpcAsyncResult.h"
#include "quorlane/RpcClient.h"
#include "quorlane/locks/RpcLockGuard.h"

namespace quorlane {

// The result of one generated method: success callback and decoded result structure.
// SuccessCallback is called with (value, result) or, for Value = void, with (result).
template <typename SuccessCallback, typename Result, typename Value>
class RpcSpecificAsyncResult : public RpcAsyncResult {
public:
    RpcSpecificAsyncResult(const std::shared_ptr<RpcClient>& client, ReplyReader replyReader,
                           const SuccessCallback& successCallback, ErrorCallback errorCallback,
                           void* userData)
        : RpcAsyncResult(client, replyReader, std::move(errorCallback), userData),
          successCallback(successCallback) {}

    // lock holds the mutex; value must live as long as the result (usually a member of result).
    void setCompletedWithSuccess(boost::unique_lock<boost::mutex>& lock, const Value& value) {
        // completeLocked runs first, so the call is completed even when no callback was given. If
        // it returns false, no callback is run.
        if (!completeLocked(lock, kSuccess) || !successCallback) {
            return;
        }
        // The captured pointer keeps this object alive until a scheduled callback has run.
        auto me = std::static_pointer_cast<RpcSpecificAsyncResult>(shared_from_this());
        // Only the address is captured, not a copy; a value inside result stays valid because me
        // owns the object holding it.
        const Value* stored = &value;
        runOrSchedule([me, stored] { me->execute_completedWithSuccess(*stored); });
    }
    void execute_completedWithSuccess(const Value& value) {
        // Held for the whole callback, so code needing the client's lock exclusively waits until
        // it returns.
        locks::RpcSharedLockGuard guard(*getClient()->getLock());
        successCallback(value, shared_from_this());
    }

    SuccessCallback successCallback;
    Result result;
};

template <typename SuccessCallback, typename Result>
class RpcSpecificAsyncResult<SuccessCallback, Result, void> : public RpcAsyncResult {
public:
    RpcSpecificAsyncResult(const std::shared_ptr<RpcClient>& client, ReplyReader replyReader,
                           const SuccessCallback& successCallback, ErrorCallback errorCallback,
                           void* userData)
        : RpcAsyncResult(client, replyReader, std::move(errorCallback), userData),
          successCallback(successCallback) {}

    void setCompletedWithSuccess(boost::unique_lock<boost::mutex>& lock) {
        if (!completeLocked(lock, kSuccess) || !successCallback) {
            return;
        }
        // With no value to pass on, the captured owner is all the callback needs.
        auto me = std::static_pointer_cast<RpcSpecificAsyncResult>(shared_from_this());
        runOrSchedule([me] { me->execute_completedWithSuccess(); });
    }
    void execute_completedWithSuccess() {
        locks::RpcSharedLockGuard guard(*getClient()->getLock());
        successCallback(shared_from_this());
    }

    SuccessCallback successCallback;
    Result result;
};

}  // namespace quorlane
