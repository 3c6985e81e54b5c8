/*
 * Runs the log write on a worker thread and its continuation on the event loop. Worker and timer
 * both lead to Run::finish, and whichever comes first runs the continuation; the other then finds
 * none left.
 */
#include "telsg/src/LogWriteTrigger.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>

#include "debug/OSW_debug.h"
#include "util/TimeScale.h"

struct LogWriteTrigger::Run {
    explicit Run(boost::asio::io_service& io) : timer(io) {}

    // On the loop: the continuation, once.
    void finish() {
        timer.cancel();
        if (then) {
            // Emptied before the call, so a continuation that leads back into finish cannot run
            // twice.
            std::function<void()> next = std::move(then);
            then = nullptr;
            next();
        }
    }

    boost::asio::steady_timer timer;
    std::function<void()> then;
};

LogWriteTrigger::LogWriteTrigger(boost::asio::io_service& io, std::chrono::milliseconds bound)
    : m_io(io), m_bound(bound) {}

LogWriteTrigger::~LogWriteTrigger() {
    // Waits for a running log write; a continuation still pending afterwards is dropped, since the
    // handlers hold the run only weakly.
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void LogWriteTrigger::trigger(const std::string& reason, std::function<void()> then) {
    if (m_busy && *m_busy) {
        OSW_debugOut(0, "LogWriteTrigger::%s() ignored - log write already in progress", "trigger");
        then();
        return;
    }
    if (m_worker.joinable()) {
        m_worker.join();  // done: returns at once
    }
    if (m_run) {
        m_run->finish();  // an earlier trigger's continuation still on its way to the loop
    }
    // Shared with the worker, which may outlast the bound; until it clears the flag, further
    // triggers are skipped.
    auto busy = std::make_shared<std::atomic<bool>>(true);
    m_busy = busy;
    auto run = std::make_shared<Run>(m_io);
    run->then = std::move(then);
    m_run = run;
    std::weak_ptr<Run> weak = run;
    run->timer.expires_from_now(util::scaled(m_bound));
    run->timer.async_wait([weak](const boost::system::error_code& ec) {
        auto run = weak.lock();
        // A cancelled wait arrives with an error code and must not count as time-out.
        if (!ec && run) {
            OSW_ERROR("log write trigger still running, going on without it");
            run->finish();
        }
    });
    boost::asio::io_service& io = m_io;
    // The worker touches nothing of the loop's but posts to it.
    m_worker = std::thread([&io, weak, busy, reason] {
        OSW_debugThreadBegin();
        OSW_debugTriggerWriteLogFile(reason.c_str());
        *busy = false;
        // Posted after the flag is cleared, so the continuation can trigger again.
        io.post([weak] {
            if (auto run = weak.lock()) {
                run->finish();
            }
        });
    });
}
