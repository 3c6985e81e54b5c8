#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testkit {

// Environment entries (name, value) that override or add to the test process's own.
using Env = std::vector<std::pair<std::string, std::string>>;

// A program under test as a child process: it inherits the test's environment (and with it
// the private TARN_ROOT) plus the given entries, reads /dev/null and has its standard output
// and error captured by a reader thread. Every wait takes a deadline, an upper bound that
// ends as soon as the awaited event happens (or can no longer happen).
//
//   testkit::DaemonProcess d;
//   ASSERT_TRUE(d.start(testkit::binary("x/xd"), {"--debug"}, {{"TARN_TIME_SCALE", "0.01"}}));
//   ASSERT_TRUE(d.waitForSocket("/tmp/xd.sock"));
//   ...
//   EXPECT_EQ(d.stop(SIGTERM), 0) << d.output();
class DaemonProcess {
public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kPatience{std::chrono::seconds(20)};

    DaemonProcess() = default;
    // Kills (SIGKILL) and reaps a process still running.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts program (a path, or a name looked up on PATH) with the arguments. Ends a process
    // this object started before, and forgets its output. False when it cannot start; the
    // reason is then in output().
    bool start(const std::string& program, const std::vector<std::string>& args = {}, const Env& env = {});
    // Runs body in a forked copy of the test process; its return value is the exit status.
    bool startFunction(const std::function<int()>& body);

    pid_t pid() const { return m_pid; }
    // True until the process has ended.
    bool running();

    // Waits until the absolute system path (below TARN_ROOT) is a socket that takes a
    // connection (a stream socket) or exists (a datagram socket). False when the process
    // ends first or the deadline passes.
    bool waitForSocket(const std::string& systemPath, Duration deadline = kPatience);
    // Waits until the captured output contains text. False when the output ends first or the
    // deadline passes.
    bool waitForOutput(const std::string& text, Duration deadline = kPatience);
    // The same for a match of a POSIX extended regular expression (^ and $ match at line ends);
    // the match and its groups are copied to groups when given. False also for a pattern that
    // does not compile.
    bool waitForMatch(const std::string& pattern, Duration deadline = kPatience,
                      std::vector<std::string>* groups = nullptr);

    // Sends sig; false when there is no process to send it to.
    bool signal(int sig);
    // The exit code, or 128 + the signal that ended it; -1 when it has not ended within the
    // deadline (it is then killed) or was never started. Reaps it and completes output().
    int waitExit(Duration deadline = kPatience);
    // signal(sig), then waitExit(deadline).
    int stop(int sig, Duration deadline = kPatience);
    // SIGKILL and reap at once.
    void kill();
    // The signal that ended the process, 0 when it exited by itself or has not ended.
    int termSignal() const { return m_termSignal; }

    // Standard output and error interleaved as they arrived, and each on its own.
    std::string output() const;
    std::string standardOutput() const;
    std::string standardError() const;

private:
    bool launch(const std::function<bool(int out, int err, std::string& error)>& spawn);
    // Records the end of the process when it has ended (waiting for it when block).
    bool reap(bool block);
    void readOutput(int out, int err, int wake);
    void finishReader();
    template <class Found>
    bool waitForText(Found found, Duration deadline);

    pid_t m_pid = -1;
    bool m_running = false;
    int m_status = -1;
    int m_termSignal = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_all;
    std::string m_out;
    std::string m_err;
    bool m_outputEnded = true;
    int m_wake = -1;  // eventfd that stops the reader
    std::thread m_reader;
};

}  // namespace testkit
