/*
 * Times out the calls of one io_service from a single list sorted by deadline and a single timer.
 * Calls enter through add and leave through remove, expiry or shutdown, and a null held in the
 * link marks a call as not listed. The timer may fire earlier than needed, since removing a call
 * does not reset it; onExpired then waits for the next deadline. m_mutex guards the list, the
 * timer and the work accounting, and is released before a call's onTimeout runs.
 */
#include "quorlane/RpcCallTimeouts.h"

#include <vector>

#include "quorlane/RpcAsyncResult.h"

namespace quorlane {

namespace pt = boost::posix_time;

boost::asio::io_service::id RpcCallTimeouts::id;

RpcCallTimeouts::RpcCallTimeouts(boost::asio::io_service& ioService)
    : boost::asio::io_service::service(ioService),
      m_ioService(ioService),
      m_first(nullptr),
      m_last(nullptr),
      m_timer(ioService),
      m_workLent(false),
      m_shutDown(false) {}

RpcCallTimeouts::~RpcCallTimeouts() = default;

void RpcCallTimeouts::add(const std::shared_ptr<RpcAsyncResult>& result, pt::ptime deadline) {
    boost::lock_guard<boost::mutex> guard(m_mutex);
    if (m_shutDown) {
        return;
    }
    reclaimWork();
    RpcTimeoutLink& link = result->m_timeoutLink;
    link.deadline = deadline;
    link.held = result;
    // Calls mostly share one time-out, so the new one mostly goes last.
    RpcAsyncResult* before = m_last;
    // Walks back past later deadlines only, so equal ones keep their order of arrival: with 10, 20
    // and 30 listed, a new 20 passes 30 and goes behind the old 20.
    while (before && before->m_timeoutLink.deadline > deadline) {
        before = before->m_timeoutLink.previous;
    }
    link.previous = before;
    link.next = before ? before->m_timeoutLink.next : m_first;
    (link.next ? link.next->m_timeoutLink.previous : m_last) = result.get();
    (before ? before->m_timeoutLink.next : m_first) = result.get();
    // With the timer set for 10, a call due at 15 leaves it alone, while one due at 5 sets it
    // again.
    if (m_armedFor.is_not_a_date_time() || deadline < m_armedFor) {
        arm(deadline);
    }
}

std::shared_ptr<RpcAsyncResult> RpcCallTimeouts::remove(RpcAsyncResult& result) {
    boost::lock_guard<boost::mutex> guard(m_mutex);
    RpcTimeoutLink& link = result.m_timeoutLink;
    if (!link.held) {
        return nullptr;
    }
    unlink(link);
    // The timer stays set: when it fires without a call due, it waits for the next deadline.
    if (!m_first && !m_armedFor.is_not_a_date_time()) {
        lendWork();
    }
    // The move also empties held, so a second remove of the same call returns null.
    return std::move(link.held);
}

void RpcCallTimeouts::lendWork() {
    if (!m_workLent) {
        m_workLent = true;
        // Lowers the io_service's count of outstanding work although the wait is still pending; at
        // zero, run() may return. The flag keeps each hand-back paired with one reclaim.
        m_ioService.get_executor().on_work_finished();
    }
}

void RpcCallTimeouts::reclaimWork() {
    if (m_workLent) {
        m_workLent = false;
        m_ioService.get_executor().on_work_started();
    }
}

// Leaves held untouched: the callers move it out afterwards, and until then it keeps the link's
// owner alive.
void RpcCallTimeouts::unlink(RpcTimeoutLink& link) {
    (link.previous ? link.previous->m_timeoutLink.next : m_first) = link.next;
    (link.next ? link.next->m_timeoutLink.previous : m_last) = link.previous;
    link.previous = nullptr;
    link.next = nullptr;
}

void RpcCallTimeouts::arm(pt::ptime deadline) {
    m_armedFor = deadline;
    // Setting a new expiry cancels a pending wait, whose handler then comes with
    // operation_aborted.
    m_timer.expires_at(deadline);
    m_timer.async_wait([this](const boost::system::error_code& error) { onExpired(error); });
}

void RpcCallTimeouts::onExpired(const boost::system::error_code& error) {
    std::vector<std::shared_ptr<RpcAsyncResult>> due;
    {
        boost::lock_guard<boost::mutex> guard(m_mutex);
        // The io_service ends this handler's unit of work when it returns.
        reclaimWork();
        // An aborted wait was replaced by one for a sooner deadline.
        if (!m_shutDown && error != boost::asio::error::operation_aborted) {
            // The wait is over, so no deadline is armed; a default ptime is not_a_date_time.
            // Without this, add could take the past deadline for a pending one and not arm the
            // timer.
            m_armedFor = pt::ptime();
            const pt::ptime now = pt::microsec_clock::universal_time();
            while (m_first && m_first->m_timeoutLink.deadline <= now) {
                RpcTimeoutLink& link = m_first->m_timeoutLink;
                unlink(link);
                due.push_back(std::move(link.held));
            }
            if (m_first) {
                arm(m_first->m_timeoutLink.deadline);
            }
        }
        // Reached with an empty list after an aborted wait too: its replacement is still pending,
        // so the unit reclaimed above for this handler's end has to be lent again for that wait.
        if (!m_first && !m_armedFor.is_not_a_date_time()) {
            lendWork();
        }
    }
    // onTimeout locks the result's mutex, which startTimeout and completeLocked hold while they
    // enter this list; calling it under m_mutex would reverse that order and could deadlock.
    for (const auto& result : due) {
        result->onTimeout(boost::system::error_code());
    }
}

void RpcCallTimeouts::shutdown() {
    // Declared outside the locked block so that the references, perhaps the last ones, go after
    // the unlock. The calls are let go without being timed out.
    std::vector<std::shared_ptr<RpcAsyncResult>> held;
    {
        boost::lock_guard<boost::mutex> guard(m_mutex);
        m_shutDown = true;
        while (m_first) {
            RpcTimeoutLink& link = m_first->m_timeoutLink;
            unlink(link);
            held.push_back(std::move(link.held));
        }
        boost::system::error_code ignored;
        m_timer.cancel(ignored);
    }
}

}  // namespace quorlane
