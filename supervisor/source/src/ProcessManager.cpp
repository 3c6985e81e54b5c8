/*
 * Starts the configured programs through the shell, notices when they end and shuts them down in a
 * set order. The SIGCHLD handler reaps children and leaves their pids in lock-free slots;
 * collectReaped moves them on the loop thread into the records and a report queue, which
 * takeUpEnded works off. Waits for a child's exec, for shell commands and at shutdown serve the
 * event loop through the poll callback, so loop handlers can run in the middle of these methods.
 * The handler must be installed before the first start, which initialize does.
 */
#include "supervisor/source/src/ProcessManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "debug/OSW_debug.h"
#include "supervisor/source/src/BoundedWait.h"
#include "supervisor/source/src/ProcessTable.h"
#include "supervisor/source/src/ShellCommand.h"
#include "supervisor/source/src/StepPause.h"
#include "supervisor/source/src/VigiluxLog.h"
#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/WatchdogSettings.h"
#include "util/TimeScale.h"

namespace tarn {
namespace vigilux {

namespace {

// Written in signal context, read and cleared on the loop thread.
std::atomic<pid_t> s_sigChldPid{0};
std::atomic<bool> s_signalCalled{false};
std::atomic<int> s_signalNumber{0};
constexpr int ReapedSlots = 128;
// A slot holding 0 is free. The handler fills slots by compare-exchange and collectReaped empties
// them by exchange, so neither needs a lock.
std::atomic<pid_t> s_reapedPids[ReapedSlots];

static_assert(std::atomic<pid_t>::is_always_lock_free, "signal handler needs lock-free atomics");

const uint32_t BacktraceWindowMillis = 100;

uint32_t scaledMillis(uint32_t millis) {
    return static_cast<uint32_t>(util::scaled(std::chrono::milliseconds(millis)).count());
}

}  // namespace

ProcessMonitorListener::~ProcessMonitorListener() = default;

// The wait timer is monotonic, so setting the wall clock cannot stretch or cut short a shutdown
// wait.
ProcessManager::ProcessManager(PollOnce pollOnce)
    : m_pollOnce(std::move(pollOnce)), m_waitTimer(TimerFactory::createTimer(TimerFactory::Monotonic)) {}

ProcessManager::~ProcessManager() {
    m_listeners.clear();
    // The signal action belongs to the whole process, so only an object that installed the handler
    // puts the default back.
    if (m_handlerInstalled) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &action, nullptr);
    }
}

// Both tables are read before the handler is installed, so a configuration error thrown here
// leaves SIGCHLD as it was.
void ProcessManager::initialize() {
    ProcessSettings& settings = ProcessSettings::instance();
    std::vector<Process> processes = settings.getProcessSettingsTable(WatchdogSettings::UpdateMode);
    KillSequence killSequence = settings.getProcessKillSequence(WatchdogSettings::UpdateMode);
    initialize(std::move(processes), std::move(killSequence));
}

void ProcessManager::initialize(std::vector<Process> processes, KillSequence killSequence) {
    struct sigaction action {};
    action.sa_sigaction = &ProcessManager::signalAction;
    // SA_SIGINFO gives the handler the child's pid. Without SA_NOCLDSTOP, stopped and continued
    // children raise the signal too, and without SA_RESTART a blocking call may return with EINTR.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGCHLD, &action, nullptr) != 0) {
        throw WatchdogException("sigaction error", "initialize", errno);
    }
    m_handlerInstalled = true;
    m_processes = std::move(processes);
    m_killSequence = std::move(killSequence);
}

// The set holds plain pointers and owns nothing: a listener must outlive the last failure report.
// Adding the same one twice still gives it a single call per report.
void ProcessManager::addListener(ProcessMonitorListener* listener) {
    OSW_ASSERT(listener != nullptr);
    m_listeners.insert(listener);
}

// Works in table order and returns -1 at the first program that cannot be started; those started
// before it keep running.
int ProcessManager::startProcesses() {
    for (Process& process : m_processes) {
        pauseAtStep("start", process.getName().c_str());
        if (!process.getPreExecute().empty()) {
            vigiluxLogDebug(1, "Pre execute procedure for process: %s", process.getName().c_str());
            const CommandResult result = runShellCommand(process.getPreExecute(), m_pollOnce);
            // Only a status of -1 stops the start sequence. After any other status, or after a
            // command that was ended at its time bound, the program is still started.
            if (result.status == -1) {
                vigiluxLogError("Pre-execute procedure failed");
                return -1;
            }
            logEndedCommand("Pre", process, result);
        }
        if (startProcess(process) <= 0) {
            return -1;
        }
    }
    return 0;
}

pid_t ProcessManager::startProcess(Process& process) {
    // With exec the shell replaces itself by the program, so the forked pid becomes the program's
    // own and signals reach it directly. Name and parameters form one shell line: "foo" with "-a"
    // and "b" gives "exec foo -a b".
    std::string command = "exec " + process.getName();
    for (const auto& param : process.getParams()) {
        command += " " + param;
    }
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    // O_CLOEXEC lets a successful exec close the child's write end, which the parent reads as end
    // of file. O_NONBLOCK keeps that read from holding up the event loop.
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        vigiluxLogError("Failed to start process: %s", process.getName().c_str());
        return -1;
    }
    // No signal of the loop's reaches the child before it has the default actions back.
    sigset_t loopSignals;
    sigset_t previous;
    sigemptyset(&loopSignals);
    for (int number : LoopSignals) {
        sigaddset(&loopSignals, number);
    }
    pthread_sigmask(SIG_BLOCK, &loopSignals, &previous);
    // Asked before the fork, as is the building of the command line, because the child is limited
    // to async-signal-safe calls.
    const bool pauseBeforeExec = isPauseStep("exec", process.getName().c_str());
    pid_t pid = fork();
    // The parent gets its mask back here, also after a failed fork; the child clears its own mask
    // once the default actions are set.
    if (pid != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (pid < 0) {
        // Saved first, since close and the log calls may change errno.
        int error = errno;
        close(report[0]);
        close(report[1]);
        vigiluxLogError("Process '%s' fork error: %s, err=%d", process.getName().c_str(), strerror(error),
                        error);
        vigiluxLogError("Failed to start process: %s", process.getName().c_str());
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        for (int number : LoopSignals) {
            signal(number, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close(report[0]);
        if (pauseBeforeExec) {
            // The child stops itself here and goes on to the exec only after a SIGCONT.
            raise(SIGSTOP);
        }
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        execv("/bin/sh", const_cast<char* const*>(argv));
        int error = errno;
        ssize_t written = write(report[1], &error, sizeof error);
        (void)written;
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(127);
    }
    // As long as the parent held its own write end, the read below could not see end of file after
    // the exec.
    close(report[1]);
    vigiluxLogDebug(1, "Child process pid: %d, name: %s", pid, process.getName().c_str());
    vigiluxLogDebug(1, "Child process, command : %s", command.c_str());
    int childError = 0;
    ssize_t got = -1;
    const bool reported = waitServing(
        report[0], ExecReportMillis,
        [&] {
            // A result of 0 means the exec closed the pipe, and a full int is the errno of a
            // failed one. EAGAIN means that the child has done neither yet, so the wait goes on.
            got = read(report[0], &childError, sizeof childError);
            return got >= 0 || (errno != EAGAIN && errno != EINTR);
        },
        m_pollOnce);
    close(report[0]);
    if (!reported) {
        vigiluxLogError("Process '%s' did not reach its exec within %d ms", process.getName().c_str(),
                        static_cast<int>(ExecReportMillis));
    } else if (got == static_cast<ssize_t>(sizeof childError)) {
        vigiluxLogError("Process '%s' exec error: %s, err=%d", process.getName().c_str(),
                        strerror(childError), childError);
        vigiluxLogError("Failed to start process: %s", process.getName().c_str());
    }
    // The pid is recorded even after an exec error or a missing report, because the child exists
    // and its end is matched by this pid. The start then counts as done, and a failed child is
    // taken up later like any other that ended.
    process.setPid(pid);
    return pid;
}

// Runs in signal context, so it keeps to atomics and waitpid, and puts errno back for the code it
// interrupted.
void ProcessManager::signalAction(int signal, siginfo_t* info, void* /*context*/) {
    int savedErrno = errno;
    s_signalNumber.store(signal);
    s_sigChldPid.store(info != nullptr ? info->si_pid : 0);
    // Raised after the number and the pid, so that takeUpEnded finds both stored when it sees the
    // flag.
    s_signalCalled.store(true);
    // Coalesced signals: reap every ended child.
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        for (auto& slot : s_reapedPids) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, pid)) {
                break;
            }
        }
    }
    errno = savedErrno;
}

// Empties the handler's slots. Each pid is returned just once, but is also queued in
// m_pendingReports, so a child reaped during a shutdown wait can still be reported by a later
// takeUpEnded.
std::vector<pid_t> ProcessManager::collectReaped() {
    std::vector<pid_t> reaped;
    for (auto& slot : s_reapedPids) {
        // Reading and freeing the slot is one atomic step, since the handler may interrupt between
        // any two others and store a new pid.
        pid_t pid = slot.exchange(0);
        if (pid <= 0) {
            continue;
        }
        reaped.push_back(pid);
        m_pendingReports.push_back(pid);
        for (Process& process : m_processes) {
            if (process.getPid() == pid) {
                process.markEnded();
            }
        }
    }
    return reaped;
}

void ProcessManager::signalProcedure() {
    takeUpEnded(true);
}

void ProcessManager::logEndedProcesses() {
    takeUpEnded(false);
}

void ProcessManager::takeUpEnded(bool failureActions) {
    if (!s_signalCalled.exchange(false)) {
        return;
    }
    pid_t signalled = s_sigChldPid.exchange(0);
    vigiluxLogDebug(2, "ProcessManager: got signal %d from pid = %d", s_signalNumber.load(), signalled);
    collectReaped();
    std::vector<pid_t> reports;
    // The queue is taken over as a whole before any command runs: a post-execute command serves
    // the event loop, and children collected meanwhile then queue up for the next round instead of
    // changing this list.
    reports.swap(m_pendingReports);
    if (signalled > 0 && std::find(reports.begin(), reports.end(), signalled) == reports.end()) {
        reports.push_back(signalled);  // stopped or continued: reported as the handler saw it
    }
    bool failure = false;
    for (pid_t pid : reports) {
        auto it = std::find_if(m_processes.begin(), m_processes.end(),
                               [pid](const Process& process) { return process.getPid() == pid; });
        if (it == m_processes.end()) {
            vigiluxLogDebug(1, "Unknown child process [pid=%d] ended, ignored", pid);
            continue;
        }
        vigiluxLogDebug(1, "Process ended: pid = %d, name = %s", pid, it->getName().c_str());
        if (failureActions) {
            postExecute(*it);
            failure = true;
        }
    }
    // Listeners are told once per round, after all post-execute commands: two children lost
    // together run two commands but cause one onProcessFailure for each listener.
    if (failure) {
        for (ProcessMonitorListener* listener : m_listeners) {
            listener->onProcessFailure();
        }
    }
}

void ProcessManager::postExecute(const Process& process) {
    if (process.getPostExecute().empty()) {
        return;
    }
    vigiluxLogDebug(1, "Post execute procedure for process [%s] [pid=%d]", process.getName().c_str(),
                    process.getPid());
    const CommandResult result = runShellCommand(process.getPostExecute(), m_pollOnce);
    // A failure is only logged, so the failure report or the kill sequence that called this goes
    // on.
    if (result.status == -1) {
        vigiluxLogError("Post-execute procedure failed");
    }
    logEndedCommand("Post", process, result);
}

void ProcessManager::logEndedCommand(const char* which, const Process& process, const CommandResult& result) {
    if (result.ended) {
        vigiluxLogError("%s-execute procedure for process %s did not end within %d ms, ended", which,
                        process.getName().c_str(), static_cast<int>(CommandBoundMillis));
    }
}

// Looks for the directory of the pid under /proc. A child that ended but is not yet reaped still
// has one and counts as alive. ENOENT alone means gone; other stat errors throw, which
// waitForTermination catches.
bool ProcessManager::isAlive(pid_t pid) {
    struct stat info {};
    std::string path = "/proc/" + std::to_string(pid);
    if (stat(path.c_str(), &info) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    throw WatchdogException("stat error", "isAlive", errno);
}

void ProcessManager::sendSignalToProcess(pid_t pid, int signal) {
    // For kill, 0 means the caller's own process group and negative values mean other groups or
    // every reachable process, so such a pid must not get through.
    if (pid <= 0) {
        vigiluxLogError("Sending signal %d refused for pid %d", signal, pid);
        return;
    }
    vigiluxLogDebug(1, "Sending signal %d to process of pid %d", signal, pid);
    if (kill(pid, signal) != 0) {
        int error = errno;
        vigiluxLogError("Sending signal failure - kill error '%s', errno %d", strerror(error), error);
    }
}

void ProcessManager::triggerBacktrace(const std::vector<std::string>& names) {
    auto start = util::Clock::now();
    vigiluxLogDebug(2, "Backtrace trigger start");
    for (const ProcessEntry& entry : findProcessesByName(names)) {
        // The search goes by name and may find the supervisor itself, which must not signal
        // itself. SIGUSR1 ends a program that has not set its own action for it.
        if (entry.pid == getpid()) {
            continue;
        }
        vigiluxLogDebug(2, "Send SIGUSR1 to process %s (pid=%d)", entry.name.c_str(), entry.pid);
        sendSignalToProcess(entry.pid, SIGUSR1);
    }
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(util::Clock::now() - start).count();
    vigiluxLogDebug(2, "Backtrace trigger exec. time: %d ms", static_cast<int>(millis));
}

bool ProcessManager::getLaunchedProcess(const std::string& name, Process& process) {
    const Process* best = nullptr;
    for (const Process& candidate : m_processes) {
        // An ended record keeps its pid, which may belong to another process by now.
        if (!candidate.isLaunched() || candidate.hasEnded() || candidate.getName() != name) {
            continue;
        }
        // Of several running records with the same name the lowest pid wins: with 310 and 305, the
        // record of 305 is copied out. Without a match the output stays untouched.
        if (best == nullptr || candidate.getPid() < best->getPid()) {
            best = &candidate;
        }
    }
    if (best == nullptr) {
        return false;
    }
    process = *best;
    return true;
}

// Handles one entry after the other: first the child started here, then whatever else is found
// running under that name, then the post-execute command. Each entry has its own time-out, shared
// by the two waits.
void ProcessManager::killAllProcesses() {
    vigiluxLogDebug(1, "System shutdown - clean up all processes");
    for (const auto& entry : m_killSequence) {
        const std::string& name = entry.first;
        uint32_t timeout = scaledMillis(entry.second);
        pauseAtStep("kill", name.c_str());
        vigiluxLogDebug(1, "Clean up '%s', max. %d ms", name.c_str(), static_cast<int>(entry.second));
        // Marks children that ended meanwhile, so that getLaunchedProcess does not pick a pid that
        // is no longer theirs.
        collectReaped();
        Process process;
        bool found = getLaunchedProcess(name, process);
        uint32_t spent = 0;
        if (found) {
            sendSignalToProcess(process.getPid(), SIGTERM);
            spent = waitForTermination({process.getPid()}, timeout);
        }
        std::vector<pid_t> pids;
        for (const ProcessEntry& running : findProcessesByName({name})) {
            if (running.pid == getpid()) {
                continue;
            }
            sendSignalToProcess(running.pid, SIGTERM);
            pids.push_back(running.pid);
        }
        if (!pids.empty()) {
            // The second wait gets what the first left over, but at least 51 ms: of 2000 ms with
            // 500 spent, 1500 remain; with 1990 spent, the 10 left are raised to 51.
            uint32_t remaining = timeout > spent ? timeout - spent : 0;
            waitForTermination(pids, std::max(remaining, TermLastChanceMillis));
        }
        if (found) {
            postExecute(process);
        }
        vigiluxLogDebug(1, "Clean up '%s' completed", name.c_str());
    }
    vigiluxLogDebug(1, "System shutdown - clean up all processes completed");
}

// Polls until all pids are gone or the time is up, then sends SIGKILL to those not reaped. Returns
// the milliseconds used, capped at the time-out, for killAllProcesses to subtract.
uint32_t ProcessManager::waitForTermination(const std::vector<pid_t>& pids, uint32_t timeoutMillis) {
    m_waitTimer->resetTimer();
    // For 2000 ms the backtraces begin at 1900 ms. For the last-chance wait of 51 ms the
    // subtraction gives 4294967247, which the elapsed time does not reach.
    const uint32_t backtraceThreshold = timeoutMillis - BacktraceWindowMillis;  // wraps below 100 ms: none
    auto spent = [&]() {
        return static_cast<uint32_t>(std::min<uint64_t>(timeoutMillis, m_waitTimer->getElapsedMillis()));
    };
    const char* reason = "Shutdown timeout reached";
    const char* thrownFrom = "waitForTermination";
    std::set<pid_t> reaped;  // gone for good even when the pid is taken again
    // The set remembers pids across passes, because collectReaped hands out each one only once.
    auto wasReaped = [&](pid_t pid) {
        for (pid_t gone : collectReaped()) {
            reaped.insert(gone);
        }
        return reaped.count(pid) != 0;
    };
    try {
        for (;;) {
            bool anyAlive = false;
            for (pid_t pid : pids) {
                // The reaped check comes first: /proc would show a reaped pid as alive if another
                // process had taken it.
                if (wasReaped(pid) || !isAlive(pid)) {
                    continue;
                }
                anyAlive = true;
                if (m_waitTimer->getElapsedMillis() >= backtraceThreshold) {
                    vigiluxLogDebug(2, "Process pid=%d still alive", pid);
                    auto it = std::find_if(m_processes.begin(), m_processes.end(),
                                           [pid](const Process& process) { return process.getPid() == pid; });
                    if (it != m_processes.end()) {
                        vigiluxLogDebug(2, "Trigger backtrace of %s", it->getName().c_str());
                        triggerBacktrace({it->getName()});
                    }
                }
            }
            // With a time-out of 0 the first pass already ends here, without a sleep.
            if (m_waitTimer->getElapsedMillis() >= timeoutMillis) {
                break;
            }
            util::sleepFor(std::chrono::milliseconds(SleepMillis));
            if (m_pollOnce) {
                m_pollOnce();
            }
            // Tested after the sleep and the poll, so even a wait that finds nobody alive sleeps
            // once and serves the loop once before it returns.
            if (!anyAlive) {
                return spent();
            }
        }
    } catch (const WatchdogException& exception) {
        vigiluxLogError("WatchdogException caught: %s, thrown from: %s, continueing shutdown",
                        exception.what(), exception.functionName().c_str());
        // Suppresses the time-out message below; the pids not reaped still get SIGKILL, so a
        // failed check does not spare a process.
        reason = nullptr;
    }
    if (reason != nullptr) {
        // Built for its text and not thrown, so a time-out is logged in the same form as a caught
        // exception.
        WatchdogException timeout(reason, thrownFrom, GeneralError);
        vigiluxLogError("WatchdogException caught: %s, thrown from: %s, continueing shutdown", timeout.what(),
                        timeout.functionName().c_str());
    }
    for (pid_t pid : pids) {
        if (!wasReaped(pid)) {
            sendSignalToProcess(pid, SIGKILL);
        }
    }
    return spent();
}

}  // namespace vigilux
}  // namespace tarn
