#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "tarn/armi/Flavour.h"

namespace testkit {

// An event loop running on a thread of its own, for peers that a test keeps apart from
// the loop of the code under test (as another process would be).
// Pumped, it has no thread: its owner runs io() on the owner's thread, so that one thread runs
// everything and knows when nothing is left to run; call() runs fn at once, and a wait for the
// peers (FakeService::waitFor) can only time out.
class LoopThread {
public:
    enum class Mode { threaded, pumped };

    explicit LoopThread(Mode mode = Mode::threaded);
    // Stops the loop and joins the thread.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    tarn::armi::IoService& io() { return m_io; }
    bool isLoopThread() const {
        return !m_thread.joinable() || std::this_thread::get_id() == m_thread.get_id();
    }

    // Runs fn on the loop thread and waits for it; an exception of fn is thrown here.
    // On the loop thread itself fn runs at once.
    void call(const std::function<void()>& fn);

private:
    tarn::armi::IoService m_io;
    std::unique_ptr<tarn::armi::net::io_service::work> m_work;
    std::thread m_thread;
};

// Runs single handlers of the loop (on the calling thread) until done() holds or the
// time-out passes; returns done(). done() is also checked before the first handler.
bool runUntil(tarn::armi::IoService& io, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testkit
