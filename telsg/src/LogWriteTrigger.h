#pragma once

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// The log layer's log-write trigger, run beside the event loop: it talks to the DLT daemon and
// may wait for it. What follows the trigger runs on the loop once the trigger is done, or once
// the bound has passed, whichever comes first; the loop itself never waits for it.
class LogWriteTrigger {
public:
    // bound: on the time seam's scale.
    LogWriteTrigger(boost::asio::io_service& io, std::chrono::milliseconds bound);
    ~LogWriteTrigger();
    LogWriteTrigger(const LogWriteTrigger&) = delete;
    LogWriteTrigger& operator=(const LogWriteTrigger&) = delete;

    // While an earlier trigger still runs, this one is skipped and then runs at once.
    void trigger(const std::string& reason, std::function<void()> then);

private:
    struct Run;

    boost::asio::io_service& m_io;
    std::chrono::milliseconds m_bound;
    std::shared_ptr<Run> m_run;
    std::shared_ptr<std::atomic<bool>> m_busy;
    std::thread m_worker;
};
