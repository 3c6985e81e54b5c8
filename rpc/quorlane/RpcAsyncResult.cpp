/*
 * Completes a call at most once and tells both the threads blocked in waitForCompletion and the
 * error callback. A completion or an expired time-out moves m_state away from pending under
 * m_mutex, and a later one finds it changed and returns. The winner is off the time-out list by
 * then; it unlocks, opens the latch and then runs or schedules the callback, so neither waiters
 * nor the callback run into a mutex still held by the completing thread. Where both are needed,
 * m_mutex is taken before the mutex of the time-out list.
 */
#include "quorlane/RpcAsyncResult.h"

#include <stdexcept>

#include "quorlane/RpcClient.h"
#include "quorlane/RpcServiceBroker.h"
#include "quorlane/locks/RpcLockGuard.h"

namespace quorlane {

using exceptions::RpcErrorCode;
using exceptions::RpcException;

namespace {

// getScheduleFunction returns a reference, so its "none" answer needs an object that outlives the
// call.
const RpcAsyncResult::ScheduleFunction kNoSchedule;

std::shared_ptr<boost::asio::io_service> transportIoService(const std::shared_ptr<RpcClient>& client) {
    if (!client || !client->getTransport()) {
        return nullptr;
    }
    return client->getTransport()->ioService;
}

}  // namespace

RpcAsyncResult::RpcAsyncResult(const std::shared_ptr<RpcClient>& client, ReplyReader replyReader,
                               ErrorCallback errorCallback, void* userData)
    : m_state(kPending),
      m_client(client),
      m_replyReader(replyReader),
      m_errorCallback(std::move(errorCallback)),
      m_userData(userData),
      m_sequenceId(0),
      m_timerStarted(false),
      m_timeouts(nullptr),
      m_lastError(RpcErrorCode::E_UNKOWN) {
    // use_service creates the list on first use and then returns the same one, so results on one
    // io_service share it. Without a transport m_timeouts stays null and startTimeout does
    // nothing.
    if (auto ioService = transportIoService(client)) {
        m_timeouts = &boost::asio::use_service<RpcCallTimeouts>(*ioService);
    }
}

// A listed result is held by its list, so none is destroyed while listed.
RpcAsyncResult::~RpcAsyncResult() = default;

std::shared_ptr<RpcAsyncResult> RpcAsyncResult::stopTimer() {
    if (!m_timerStarted) {
        return nullptr;
    }
    m_timerStarted = false;
    return m_timeouts->remove(*this);
}

void RpcAsyncResult::startTimeout(unsigned milliseconds) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    if (m_timerStarted || milliseconds == 0 || m_state != kPending || !m_timeouts) {
        return;
    }
    // Set while m_mutex is held, so a completion on another thread comes either before the state
    // check above or after the call is listed, and then takes it off again.
    m_timerStarted = true;
    m_timeouts->add(shared_from_this(), boost::posix_time::microsec_clock::universal_time() +
                                            boost::posix_time::milliseconds(milliseconds));
}

// Runs after the list has already let go of the call, so the flag is cleared without calling
// remove. A call that completed between its removal from the list and this lock keeps its first
// outcome.
void RpcAsyncResult::onTimeout(const boost::system::error_code& error) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    m_timerStarted = false;
    if (m_state != kPending || error == boost::asio::error::operation_aborted) {
        return;
    }
    m_lastError = RpcException(RpcErrorCode::E_OPERATION_TIMED_OUT);
    m_state = kRpcError;
    // Keeps the result alive from here on: removeRequest takes the call out of the broker, whose
    // reference could otherwise have been the last besides the caller's.
    auto me = shared_from_this();
    m_client->getBroker()->removeRequest(me);
    lock.unlock();
    m_completed.open();
    if (m_errorCallback) {
        runOrSchedule([me] { me->execute_completedWithError(me->m_lastError); });
    }
}

int32_t RpcAsyncResult::waitForCompletion() {
    {
        boost::unique_lock<boost::mutex> lock(m_mutex);
        // Checked before the thread test, so a completed call can be waited for on the I/O thread
        // too; only a wait that would block throws.
        if (m_state != kPending) {
            return m_state;
        }
        auto ioService = transportIoService(m_client);
        if (ioService && ioService->get_executor().running_in_this_thread()) {
            throw std::logic_error("RpcAsyncResult::waitForCompletion on the transport's own I/O thread");
        }
    }
    // m_mutex is free here, as the completing thread needs it to change the state. The state is
    // set before the latch opens, so the value read below is final.
    m_completed.wait();
    boost::unique_lock<boost::mutex> lock(m_mutex);
    return m_state;
}

bool RpcAsyncResult::isCompleted() {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    return m_state != kPending;
}

bool RpcAsyncResult::completeLocked(boost::unique_lock<boost::mutex>& lock, CompletionState state) {
    if (m_state != kPending) {
        return false;
    }
    m_state = state;
    // Held in a local so that the list's reference goes when this function returns, after the
    // unlock, and not while m_mutex is locked.
    std::shared_ptr<RpcAsyncResult> listed = stopTimer();
    lock.unlock();
    m_completed.open();
    return true;
}

void RpcAsyncResult::setCompletedWithRpcError(RpcException& error) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    if (m_state != kPending) {
        return;
    }
    // Stored before the state changes: a waiter that wakes may read getLastError without the lock.
    // The early return above keeps a losing error from overwriting the winner's.
    m_lastError.errorCode = error.errorCode;
    m_lastError.message = error.message;
    completeLocked(lock, kRpcError);
    if (m_errorCallback) {
        auto me = shared_from_this();
        runOrSchedule([me] { me->execute_completedWithError(me->m_lastError); });
    }
}

void RpcAsyncResult::postCompletedWithRpcError(const RpcException& error) {
    // The caller's error may be gone when the posted handler runs, so the handler carries its own
    // copy.
    RpcException copy(error);
    auto ioService = transportIoService(m_client);
    if (!ioService || ioService->stopped()) {
        setCompletedWithRpcError(copy);
        return;
    }
    auto me = shared_from_this();
    ioService->post([me, copy]() mutable { me->setCompletedWithRpcError(copy); });
    // Stopped meanwhile: the post may never run. A second completion is ignored.
    if (ioService->stopped()) {
        setCompletedWithRpcError(copy);
    }
}

void RpcAsyncResult::setCompletedWithAppError(boost::unique_lock<boost::mutex>& lock,
                                              const RpcException& error) {
    // The lock must be held and belong to this very result; a lock on another result's mutex would
    // let the state change unguarded.
    if (!lock.owns_lock() || lock.mutex() != &m_mutex) {
        throw boost::lock_error();
    }
    if (!completeLocked(lock, kAppError) || !m_errorCallback) {
        return;
    }
    auto me = shared_from_this();
    // Passes the address on instead of a copy, so an error of a derived type reaches the callback
    // whole, where a copy into RpcException would cut it down.
    const RpcException* stored = &error;
    runOrSchedule([me, stored] { me->execute_completedWithError(*stored); });
}

void RpcAsyncResult::execute_completedWithError(const RpcException& error) {
    // dispose takes the same lock exclusively, so the callback and the client's disposal exclude
    // each other.
    locks::RpcSharedLockGuard guard(*m_client->getLock());
    m_errorCallback(error, shared_from_this());
}

const RpcAsyncResult::ScheduleFunction& RpcAsyncResult::getScheduleFunction() {
    if (!m_client || !m_client->getBroker()) {
        return kNoSchedule;
    }
    return m_client->getBroker()->getEventLoopScheduleFunction();
}

void RpcAsyncResult::runOrSchedule(const std::function<void()>& task) {
    const ScheduleFunction& schedule = getScheduleFunction();
    if (schedule) {
        schedule(task);
    } else {
        task();
    }
}

}  // namespace quorlane
