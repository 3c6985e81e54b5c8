/*
 * Tells current replies from late ones by a session and an operation counter carried in tags.
 * Cutting an operation makes its tag stale at once but leaves its end owed, and work given to
 * whenSettled is held meanwhile. Settling the end or beginning a new session releases that work
 * through the loop. If the bound passes first, the session ends and the give-up is called, again
 * after each further bound until a new session begins.
 */
#include "util/RequestScope.h"

#include <asio/post.hpp>

#include "debug/OSW_debug.h"
#include "util/SeamTimer.h"
#include "util/tarn_time.h"

namespace util {

namespace {
// Counters skip 0, which tags stand for "no operation".
uint32_t next(uint32_t value) {
    ++value;
    // After 4294967295 the increment wraps to 0, so 1 follows.
    return value == 0 ? 1 : value;
}
}  // namespace

RequestScope::RequestScope(asio::io_service& io, std::string name) : m_io(io), m_name(std::move(name)) {}

RequestScope::~RequestScope() = default;

void RequestScope::newSession() {
    m_session = next(m_session);
    m_running = false;
    const bool waited = owing();
    m_owing = false;
    m_ending = false;
    if (waited) {
        m_bound->cancel();
        runWaiting();
    }
}

RequestTag RequestScope::begin() {
    m_operation = next(m_operation);
    m_running = true;
    m_taken = false;
    return tag();
}

void RequestScope::end() {
    if (m_running) {
        m_running = false;
        m_operation = next(m_operation);
    }
}

// A tag with operation 0 belongs to the session as a whole and passes even with nothing running;
// operation 7 passes only while 7 runs.
bool RequestScope::isCurrent(const RequestTag& tag) const {
    return tag.session == m_session && (tag.operation == 0 || (m_running && tag.operation == m_operation));
}

void RequestScope::cut(std::chrono::milliseconds bound) {
    // Read before end(), which clears m_running and moves the counter on.
    m_cutOperation = m_running ? m_operation : 0;
    m_cutTaken = taken();
    end();
    if (m_ending) {
        return;  // the session ends anyway
    }
    m_owing = true;
    arm(bound);
}

void RequestScope::arm(std::chrono::milliseconds bound) {
    if (!m_bound) {
        m_bound = std::make_unique<SeamTimer>(m_io);
    }
    m_boundLength = bound;
    // A negative bound counts as 0, as the unsigned cast would turn -1 into a huge wait.
    const auto ms = static_cast<uint64_t>(bound.count() > 0 ? bound.count() : 0);
    m_bound->start(tarn_time_scaled_ms(ms), [this] { boundPassed(); });
}

// The owed end has not come: the session ends, and nothing of it applies any more.
void RequestScope::boundPassed() {
    if (m_owing) {
        OSW_debugOut(1, "%s: the cut operation's end did not come - the session ends", m_name.c_str());
        m_owing = false;
        m_ending = true;
        // Moved already here, so tags of the ended session fail before newSession moves it once
        // more.
        m_session = next(m_session);
        m_running = false;
    } else if (m_ending) {
        OSW_debugOut(1, "%s: the next session did not begin - give up again", m_name.c_str());
    } else {
        return;
    }
    if (!m_giveUp) {
        newSession();
        return;
    }
    // Armed before the callback, which may begin the next session and cancel this bound; arming
    // afterwards would leave it running.
    arm(m_boundLength);
    m_giveUp();
}

bool RequestScope::settle() {
    if (m_ending) {
        return true;  // of the session that ends
    }
    if (!m_owing) {
        return false;
    }
    m_owing = false;
    m_bound->cancel();
    runWaiting();
    return true;
}

void RequestScope::whenSettled(std::function<void()> work) {
    if (!owing()) {
        // Drops older work whose posted handler has not run yet; that handler then finds nothing
        // to do.
        m_waiting = nullptr;
        work();
        return;
    }
    if (m_waiting) {
        OSW_debugOut(1, "%s: work waiting for the cut operation's end replaced", m_name.c_str());
    }
    m_waiting = std::move(work);
}

// On the loop, after what settled it: the work finds the owner as that left it.
void RequestScope::runWaiting() {
    if (!m_waiting) {
        return;
    }
    // The scope may be gone when this runs, so alive is tested before any member. A new cut may
    // also have come in between, and then the work stays held for the next settling.
    asio::post(m_io, [this, alive = std::weak_ptr<int>(m_alive)] {
        if (alive.expired() || owing() || !m_waiting) {
            return;
        }
        // Moved out before the call, so that work may itself call whenSettled without its new
        // entry being cleared.
        auto work = std::move(m_waiting);
        m_waiting = nullptr;
        work();
    });
}

void RequestScope::dropped(const char* what, const RequestTag& tag) const {
    OSW_debugOut(1, "%s: %s of session %u operation %u (now %u/%u) dropped", m_name.c_str(), what,
                 tag.session, tag.operation, m_session, m_running ? m_operation : 0u);
}

}  // namespace util
