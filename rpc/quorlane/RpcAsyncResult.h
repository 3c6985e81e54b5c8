#pragma once

#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "quorlane/RpcCallTimeouts.h"
#include "quorlane/exceptions/RpcException.h"
#include "quorlane/locks/RpcLatch.h"
#include "quorlane/protocol/RpcMessageHeader.h"
#include "quorlane/transport/RpcMessageBuffer.h"
#include "quorlane/transport/RpcTransport.h"

namespace quorlane {

class RpcClient;

// One outstanding call of a client. Completed exactly once (the first completion wins): with
// success (1), an application error (2) or a library error (3: exception reply, time-out, lost
// transport, cancellation, failed send). Owned by std::shared_ptr.
class RpcAsyncResult : public std::enable_shared_from_this<RpcAsyncResult> {
public:
    enum CompletionState : int32_t { kPending = 0, kSuccess = 1, kAppError = 2, kRpcError = 3 };

    using ReplyReader = void (*)(const std::shared_ptr<transport::RpcMessageBuffer>& buffer,
                                 const protocol::RpcMessageHeader& header,
                                 const std::shared_ptr<transport::RpcTransport>& transport,
                                 const std::shared_ptr<RpcAsyncResult>& result);
    using ErrorCallback =
        std::function<void(const exceptions::RpcException&, const std::shared_ptr<RpcAsyncResult>&)>;
    using ScheduleFunction = std::function<void(const std::function<void()>&)>;

    // The time-out runs on the io_service of the client's transport.
    RpcAsyncResult(const std::shared_ptr<RpcClient>& client, ReplyReader replyReader,
                   ErrorCallback errorCallback, void* userData);
    virtual ~RpcAsyncResult();
    RpcAsyncResult(const RpcAsyncResult&) = delete;
    RpcAsyncResult& operator=(const RpcAsyncResult&) = delete;

    // No time-out for 0, a completed call, or while one runs.
    void startTimeout(unsigned milliseconds);
    // Called when the time-out is due.
    void onTimeout(const boost::system::error_code& error);
    // Blocks until completed; returns the state. Would it block on a thread that runs the
    // client transport's io_service (where the completion must arrive), std::logic_error.
    int32_t waitForCompletion();
    bool isCompleted();
    void setCompletedWithRpcError(exceptions::RpcException& error);
    // setCompletedWithRpcError later, on the I/O thread of the client's transport; at once when that
    // io_service no longer runs, where the posted completion would never come.
    void postCompletedWithRpcError(const exceptions::RpcException& error);
    // lock holds this result's mutex; released on completion, kept when already completed.
    // error must live as long as the result (the callback may be scheduled).
    void setCompletedWithAppError(boost::unique_lock<boost::mutex>& lock,
                                  const exceptions::RpcException& error);
    // Runs the error callback under the client's lock in shared mode.
    void execute_completedWithError(const exceptions::RpcException& error);
    // The schedule function of the client's broker; empty without one.
    const ScheduleFunction& getScheduleFunction();

    boost::mutex& getMutex() { return m_mutex; }
    // Under the mutex.
    int32_t getCompletionState() const { return m_state; }
    int32_t getSequenceId() const { return m_sequenceId; }
    void setSequenceId(int32_t id) { m_sequenceId = id; }
    const std::shared_ptr<RpcClient>& getClient() const { return m_client; }
    ReplyReader getReplyReader() const { return m_replyReader; }
    void* getUserData() const { return m_userData; }
    // The library error of a state-3 completion (code -1 before); read after completion.
    const exceptions::RpcException& getLastError() const { return m_lastError; }

protected:
    // lock holds the mutex. State 0: sets state, stops the time-out, unlocks, wakes waiters and
    // returns true. Otherwise false with the lock still held. The caller holds a reference to the
    // result.
    bool completeLocked(boost::unique_lock<boost::mutex>& lock, CompletionState state);
    // Through the schedule function when there is one, else now.
    void runOrSchedule(const std::function<void()>& task);

private:
    friend class RpcCallTimeouts;

    // Under the mutex; returns the time-out list's reference, to be dropped after the unlock.
    std::shared_ptr<RpcAsyncResult> stopTimer();
    int32_t m_state;
    boost::mutex m_mutex;
    // Opened once the state has left pending; waiters sleep on it rather than on a condition of
    // m_mutex, so that a waiter that wakes needs no lock.
    locks::RpcLatch m_completed;
    std::shared_ptr<RpcClient> m_client;
    ReplyReader m_replyReader;
    ErrorCallback m_errorCallback;
    void* m_userData;
    int32_t m_sequenceId;
    bool m_timerStarted;
    RpcCallTimeouts* m_timeouts;
    RpcTimeoutLink m_timeoutLink;
    exceptions::RpcException m_lastError;
};

}  // namespace quorlane
