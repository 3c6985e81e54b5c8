/*
 * Runs an io_service on a thread the object owns, or leaves it to the caller to run. call() hands
 * a function to the loop thread and blocks for its end, while runUntil() steps a loop on the
 * calling thread until a condition holds or time runs out.
 */
#include "testing/LoopThread.h"

#include <chrono>
#include <exception>
#include <future>
#include <thread>

namespace testkit {

LoopThread::LoopThread(Mode mode) : m_work(std::make_unique<tarn::armi::net::io_service::work>(m_io)) {
    if (mode == Mode::threaded) {
        m_thread = std::thread([this] { m_io.run(); });
    }
}

LoopThread::~LoopThread() {
    m_work.reset();
    m_io.stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void LoopThread::call(const std::function<void()>& fn) {
    // Posting from the loop thread would deadlock, as it would block on a future that only it can
    // fulfil.
    if (isLoopThread()) {
        fn();
        return;
    }
    std::promise<void> done;
    m_io.post([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool runUntil(tarn::armi::IoService& io, const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        if (io.stopped()) {
            io.restart();
        }
        // The wait is cut to 20 ms so that done() is checked again even when another thread
        // changes its answer.
        if (io.run_one_for(std::min<std::chrono::steady_clock::duration>(
                deadline - now, std::chrono::milliseconds(20))) == 0 &&
            io.stopped()) {
            // Nothing to wait for on this loop: another thread makes the progress.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

}  // namespace testkit
