// What a request to a peer was issued for: the link session and the operation. A completion or an
// event of the peer is applied only while both are still current; otherwise it is logged and
// dropped. An operation cut while the peer still runs it leaves the peer owing its end (its
// aborted, its completion, the answer still out): the next operation waits for that end. Should it
// not come within a short bound on the time seam's clock, the peer's session ends there, so that
// nothing of the cut operation reaches what follows, however late it comes.
#pragma once

// A standard header first: asio picks its allocator from the library's configuration, and every
// translation unit must see the same choice.
#include <cstddef>

#include <asio/io_service.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace util {

class SeamTimer;

// The session and the operation a request belongs to. Operation 0 stands for the session as a
// whole: such a request outlives the session's operations but not the session.
struct RequestTag {
    uint32_t session = 0;
    uint32_t operation = 0;
};

class RequestScope {
public:
    // The bound a new operation waits at most for the end a cut one owes.
    static constexpr std::chrono::milliseconds kSettleBound{2000};

    RequestScope(asio::io_service& io, std::string name);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

    // The link came up or went down: every earlier tag goes stale, a running operation ends, and
    // whatever a cut one owed will not come any more.
    void newSession();
    // A new operation of the session (one still running ends); its tag.
    RequestTag begin();
    // The running operation is over: its tags go stale.
    void end();
    bool running() const { return m_running; }
    // The peer took the running operation on (answered its request with its start): what it sends
    // from then on is the operation's; an end it sends before that is an earlier one's.
    void take() { m_taken = m_running; }
    bool taken() const { return m_running && m_taken; }
    // The running operation's tag (or, without one, the last one's, which is stale).
    RequestTag tag() const { return RequestTag{m_session, m_operation}; }
    // The session's tag: current until the session ends.
    RequestTag sessionTag() const { return RequestTag{m_session, 0}; }
    bool isCurrent(const RequestTag& tag) const;

    // The running operation is cut while the peer still runs it: it ends, and the next operation
    // waits until settle() or until the session has ended at the bound (scaled by the time scale).
    void cut(std::chrono::milliseconds bound = kSettleBound);
    // What ends the peer's session when a cut operation's end has not come within the bound (its
    // link released and set up again, say). The scope is then ending: every tag of the session is
    // stale, work waits on, and an end the peer still sends is consumed (settle() is true but
    // releases nothing) until the owner begins the next session with newSession(). An ending that
    // lasts another bound runs the give-up again. Without one the next session begins at once.
    void setGiveUp(std::function<void()> giveUp) { m_giveUp = std::move(giveUp); }
    bool ending() const { return m_ending; }
    // Whether the peer still owes the end of a cut operation (or its session is ending); of the
    // one with this tag.
    bool owing() const { return m_owing || m_ending; }
    bool owedBy(const RequestTag& tag) const {
        return m_owing && tag.operation != 0 && tag.session == m_session && tag.operation == m_cutOperation;
    }
    // The peer took on the cut operation with this tag after all (its answer came late). Whether it
    // had: only then is an end the peer sends the cut operation's, and not an earlier one's.
    void takeCut(const RequestTag& tag) { m_cutTaken = m_cutTaken || owedBy(tag); }
    bool cutTaken() const { return m_owing && m_cutTaken; }
    // The owed end arrived (or cannot come any more): true when one was owed, and the event that
    // brought it is consumed. Work waiting for it runs, unless the session is ending.
    bool settle();
    // Runs work at once when nothing is owed, else once the end arrived or the next session began.
    // Work that still waits is dropped for the new one.
    void whenSettled(std::function<void()> work);

    // A completion of the request issued now for the running operation (or, with the session's
    // tag, for the session): apply runs only while that tag is current.
    template <class F>
    auto bind(const char* what, F apply) const {
        return bind(tag(), what, std::move(apply));
    }
    template <class F>
    auto bind(RequestTag tag, const char* what, F apply) const {
        return [this, alive = std::weak_ptr<int>(m_alive), tag, what,
                apply = std::move(apply)](auto&&... args) mutable {
            if (alive.expired()) {
                return;
            }
            if (!isCurrent(tag)) {
                dropped(what, tag);
                return;
            }
            apply(std::forward<decltype(args)>(args)...);
        };
    }
    // Logs an answer or event of a stale tag that is dropped.
    void dropped(const char* what, const RequestTag& tag) const;
    const std::string& name() const { return m_name; }

private:
    void arm(std::chrono::milliseconds bound);
    void boundPassed();
    void runWaiting();

    asio::io_service& m_io;
    std::string m_name;
    uint32_t m_session = 1;
    uint32_t m_operation = 1;
    bool m_running = false;
    bool m_taken = false;
    bool m_owing = false;
    bool m_cutTaken = false;
    bool m_ending = false;
    uint32_t m_cutOperation = 0;
    std::chrono::milliseconds m_boundLength = kSettleBound;
    std::function<void()> m_giveUp;
    std::function<void()> m_waiting;
    std::unique_ptr<SeamTimer> m_bound;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace util
