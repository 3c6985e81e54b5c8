#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "supervisor/source/src/Process.h"
#include "supervisor/source/src/ProcessSettings.h"
#include "supervisor/source/src/ShellCommand.h"
#include "supervisor/source/src/Timer.h"

namespace tarn {
namespace vigilux {

class ProcessMonitorListener {
public:
    virtual ~ProcessMonitorListener();
    // A child of the run table ended.
    virtual void onProcessFailure() = 0;
};

// Starts the run table through the shell, takes up ended children and runs the kill sequence.
class ProcessManager {
public:
    // Serves at most one ready handler of the event loop without blocking (used while waiting at shutdown
    // and while a pre- or post-execute command runs).
    using PollOnce = std::function<void()>;

    static constexpr uint32_t SleepMillis = 50;
    static constexpr uint32_t TermLastChanceMillis = 51;
    // How long a started program's child may take to reach its exec before the start goes on without
    // its report of a failed exec.
    static constexpr uint64_t ExecReportMillis = 3000;

    explicit ProcessManager(PollOnce pollOnce = PollOnce());
    ~ProcessManager();
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;

    // Installs the SIGCHLD handler and loads the tables from ProcessSettings for
    // WatchdogSettings::UpdateMode.
    void initialize();
    // The same with tables given by the caller.
    void initialize(std::vector<Process> processes, KillSequence killSequence);

    void addListener(ProcessMonitorListener* listener);
    int startProcesses();
    void signalProcedure();
    // While a reset is scheduled: logs the children that ended as signalProcedure does, but runs no
    // post-execute command and reports no failure (the reset under way answers it already).
    void logEndedProcesses();
    void triggerBacktrace(const std::vector<std::string>& names);
    void killAllProcesses();

    const std::vector<Process>& processes() const { return m_processes; }

    static void signalAction(int signal, siginfo_t* info, void* context);

private:
    pid_t startProcess(Process& process);
    void postExecute(const Process& process);
    // The error line of a pre- or post-execute command that outlived its bound.
    static void logEndedCommand(const char* which, const Process& process, const CommandResult& result);
    bool isAlive(pid_t pid);
    void sendSignalToProcess(pid_t pid, int signal);
    bool getLaunchedProcess(const std::string& name, Process& process);
    uint32_t waitForTermination(const std::vector<pid_t>& pids, uint32_t timeoutMillis);
    // Takes the pids reaped by the handler: marks their records ended, queues them for the report.
    std::vector<pid_t> collectReaped();
    // Takes up the SIGCHLD record and logs each ended child; with failureActions runs the post-execute
    // commands of those of the run table and tells the listeners.
    void takeUpEnded(bool failureActions);

    PollOnce m_pollOnce;
    std::vector<Process> m_processes;
    KillSequence m_killSequence;
    std::unique_ptr<Timer> m_waitTimer;
    std::set<ProcessMonitorListener*> m_listeners;
    std::vector<pid_t> m_pendingReports;  // in reaping order
    bool m_handlerInstalled = false;
};

}  // namespace vigilux
}  // namespace tarn
