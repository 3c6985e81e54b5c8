/*
 * Matches reported events against an armed list and wakes the waiting thread through an eventfd.
 * setEvents() fills the list, considerEvent() marks entries and raises the eventfd once the
 * any/all condition holds, and wait() polls that descriptor. The list and flags are kept under
 * m_mutex, which wait() gives up while it polls. The eventfd counter stays raised until cancel()
 * reads it, so a cancel() belongs between two uses.
 */
#include "util/event/EventGroup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "debug/OSW_debug.h"
#include "util/TimeScale.h"

namespace util {
namespace {

int makeEventFd() {
    // Non-blocking, so that the read in cancel() returns EAGAIN on a zero counter instead of
    // hanging.
    int fd = eventfd(0, EFD_NONBLOCK);
    if (fd < 0) {
        OSW_ERROR("eventfd creation error: %d, %s", errno, strerror(errno));
        throw std::runtime_error("eventfd creation error");
    }
    return fd;
}

}  // namespace

EventGroup::EventGroup() : m_fd(makeEventFd()) {}

// Sharing the descriptor would have both destructors close it, so nothing is taken from the other
// group.
EventGroup::EventGroup(const EventGroup& other) : m_fd(makeEventFd()) {
    (void)other;
}

EventGroup::~EventGroup() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        OSW_ASSERT(!m_isWaitActive && "Event group is currently in waiting state.");
    }
    if (close(m_fd) != 0) {
        OSW_ERROR("eventfd closing error: %d, %s", errno, strerror(errno));
    }
}

void EventGroup::setEvents(bool anyEvent, std::initializer_list<TypeEvent> events) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // cancel() leaves this flag alone; without the reset here a new wait() would return true for
    // the previous set.
    m_finished = false;
    m_anyEvent = anyEvent;
    // The loop below writes into the fixed array of 8 without checking the index itself.
    OSW_ASSERT(events.size() <= m_events.size() && "To many events on list.");
    OSW_ASSERT(!m_isWaitActive && "Event group is currently in waiting state.");
    m_threadId = std::this_thread::get_id();
    m_count = static_cast<uint8_t>(events.size());
    std::string text;
    size_t i = 0;
    for (const TypeEvent& e : events) {
        // The caller's reached flag is copied too, so an event must be passed in with false to
        // start as unreported.
        m_events[i++] = e;
        text += " event[type:" + std::to_string(e.type) + ", id:" + std::to_string(e.id) + "]";
    }
    OSW_debugOut(2, "%s() anyEvent:%d, %s", "setEvents", anyEvent ? 1 : 0, text.c_str());
}

bool EventGroup::considerEvent(const TypeEvent& event) {
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unsigned reached = 0;
        // Recounts the whole list on each report, so an event reported twice still counts once,
        // and one listed twice is completed by a single report.
        for (uint8_t i = 0; i < m_count; ++i) {
            if (m_events[i].type == event.type && m_events[i].id == event.id) {
                m_events[i].reached = true;
            }
            reached += m_events[i].reached ? 1 : 0;
        }
        // With two events armed, the first report gives reached 1: any mode finishes (1 > 0), all
        // mode does not (1 == 2) until the second report.
        finished = m_anyEvent ? reached > 0 : reached == m_count;
        m_finished = finished;
    }
    // Raised after the lock is released, because signal() may sleep and retry.
    if (finished) {
        signal();
    }
    OSW_debugOut(2, "%s() event:[type:%d, id:%d] finished:%d", "considerEvent", event.type, event.id,
                 finished ? 1 : 0);
    return finished;
}

void EventGroup::signal() {
    const uint64_t one = 1;
    for (;;) {
        ssize_t written = write(m_fd, &one, sizeof(one));
        if (written == static_cast<ssize_t>(sizeof(one))) {
            return;
        }
        if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            OSW_ERROR("ret[%d], errno[%d][%s]", static_cast<int>(written), errno, strerror(errno));
            util::sleepFor(std::chrono::milliseconds(10));
            continue;
        }
        OSW_ERROR("Couldn't signal EventGroup");
        return;
    }
}

bool EventGroup::wait(uint16_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_isWaitActive = true;
    // Tested before the thread assertion, since a group that was never armed has no recorded
    // thread to compare with.
    if (m_count == 0) {
        m_isWaitActive = false;
        lock.unlock();
        OSW_debugOut(0, "%s() no events set", "wait");
        return false;
    }
    OSW_ASSERT(m_threadId == std::this_thread::get_id() &&
               "wait() and setEvents() methods called from different threads");
    bool result = false;
    // Covers a set completed before the wait. A report arriving between the unlock below and
    // poll() is not lost either: the counter stays raised and poll() returns at once.
    if (m_finished) {
        OSW_debugOut(2, "%s() already finished", "wait");
        result = true;
    } else {
        // considerEvent() needs this mutex; holding it during poll() would block the reporter
        // until the time-out.
        lock.unlock();
        const auto deadline = util::Clock::now() + std::chrono::milliseconds(timeoutMs);
        int ready = 0;
        pollfd p{m_fd, POLLIN, 0};
        for (;;) {
            // Rounded up so that 0.4 ms left polls for 1 ms rather than ending early. A passed
            // deadline is clamped to 0, as a negative time-out makes poll() wait without limit.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - util::Clock::now());
            p.revents = 0;
            ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready < 0 && errno == EINTR) {
                continue;  // a signal: wait on for the time that is left
            }
            break;
        }
        lock.lock();
        if (ready > 0) {
            result = (p.revents & POLLIN) != 0 ? true : m_finished;
        } else if (ready < 0) {
            OSW_ERROR("Poll Error");
        }
    }
    m_isWaitActive = false;
    lock.unlock();
    OSW_debugOut(2, "%s() accomplished: %d", "wait", result ? 1 : 0);
    return result;
}

bool EventGroup::isAccomplished(const TypeEvent& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint8_t i = 0; i < m_count; ++i) {
        // The first match is enough, because considerEvent() marks all equal entries. After
        // cancel() the list is empty and the answer is false, so ask before cancelling.
        if (m_events[i].type == event.type && m_events[i].id == event.id) {
            return m_events[i].reached;
        }
    }
    return false;
}

void EventGroup::cancel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = 0;
    uint64_t value = 0;
    // One read returns the whole counter and resets it to zero, however many signals were added.
    // EAGAIN only means that it was zero already.
    if (read(m_fd, &value, sizeof(value)) < 0 && errno != EAGAIN) {
        OSW_ERROR("eventfd read error: %d, %s", errno, strerror(errno));
    }
}

}  // namespace util
