/*
 * Runs the supervisor's control cycle: it keeps the register of programs and their alive timers,
 * reports itself alive to the external supervisor, and turns failures into a system reset.
 * initialize must come first, then doModulesControl is to be called again and again. Checks and
 * callbacks mostly just set m_resetScheduled or m_shutdownInProgress; the next steps of the cycle
 * act on these flags, and a shutdown goes before a reset. A reset is requested from the external
 * supervisor over its link, or becomes a clean shutdown when that link is down.
 */
#include "supervisor/source/src/Watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "supervisor/source/src/VigiluxLog.h"
#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/WatchdogSettings.h"
#include "util/TimeScale.h"

namespace tarn {
namespace vigilux {

namespace {

const int ResetDelayMillis = 1000;
const int ResetSendPauseMillis = 100;
// How long a shutdown waits for programs to take event 2 before the kill sequence starts anyway.
const int BroadcastDeliveryMillis = 5000;

// Applies the time scale and returns the type that getElapsedMillis is compared with. Callers pass
// no negative value, since it would wrap to a huge limit.
uint64_t scaledMillis(int64_t millis) {
    return static_cast<uint64_t>(util::scaled(std::chrono::milliseconds(millis)).count());
}

std::unique_ptr<Timer> newTimer() {
    return TimerFactory::createTimer(TimerFactory::Monotonic);
}

}  // namespace

// Only reports a slow call after it has returned; it neither interrupts nor fails it. An exception
// from fn passes through without a report.
void runTimed(const char* label, int limitMillis, const std::function<void()>& fn) {
    auto start = util::Clock::now();
    fn();
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(util::Clock::now() - start);
    long long millis = took.count() / 1000000;
    // Compares the full duration while the message shows whole milliseconds: 200.4 ms against a
    // limit of 200 is reported as 200 ms.
    if (took > std::chrono::milliseconds(limitMillis)) {
        vigiluxLogDebug(0, "!!!!!!!");
        vigiluxLogDebug(0, "!!!!!!! %s() call time /%d ms/ exceeded the limit of %d ms", label,
                        static_cast<int>(millis), limitMillis);
        vigiluxLogDebug(0, "!!!!!!!");
    }
}

ModuleControlData::ModuleControlData(int32_t pid, uint32_t notificationTimeout)
    : m_pid(pid), m_notificationTimeout(notificationTimeout), m_notificationTimer(newTimer()) {
    m_notificationTimer->resetTimer();
}

// A copy gets a timer of its own that starts at zero, so copying an entry also restarts its
// timeout.
ModuleControlData::ModuleControlData(const ModuleControlData& other)
    : ModuleControlData(other.m_pid, other.m_notificationTimeout) {}

ModuleControlData& ModuleControlData::operator=(const ModuleControlData& other) {
    m_pid = other.m_pid;
    m_notificationTimeout = other.m_notificationTimeout;
    // A new timer, not the other's elapsed time: the assigned entry has its full timeout ahead of
    // it.
    m_notificationTimer = newTimer();
    return *this;
}

bool ModuleControlData::isNotificationTimeoutReached() const {
    OSW_ASSERT(m_notificationTimer);
    // Reached only after the timeout, not on it: unscaled, a timeout of 500 ms is reached at 501
    // ms.
    return m_notificationTimer->getElapsedMillis() > scaledMillis(m_notificationTimeout);
}

void ModuleControlData::resetNotificationTimer() {
    OSW_ASSERT(m_notificationTimer);
    m_notificationTimer->resetTimer();
}

// The process manager is given a callback that runs one ready handler of io, so connections can be
// served while it waits. Invalid settings throw out of the constructor.
Watchdog::Watchdog(armi::Acceptor& acceptor, armi::IoService& io)
    : VigiluxServiceBase(acceptor),
      ExternalSupervisorProxy::ConnectionListener("external supervisor"),
      m_io(io),
      m_processManager([&io]() { io.poll_one(); }) {
    readSettings();
    // The registration timeouts in checkRequiredModules count from here, not from the start of the
    // programs.
    m_startTimer = newTimer();
    m_moduleCheckTimer = newTimer();
    m_aliveTimer = newTimer();
    m_resetDelayTimer = newTimer();
    m_externalSupervisorTransport = std::make_shared<armi::AsioLocalSocketClientTransport>(
        io, std::string(ExternalSupervisorInterface::socketPath));
    m_externalSupervisorProxy = std::make_shared<ExternalSupervisorProxy>(
        *m_externalSupervisorTransport, static_cast<ExternalSupervisorProxy::ConnectionListener&>(*this));
    m_externalSupervisorProxy->addServiceListener(this);
}

Watchdog::~Watchdog() {
    // An exception that left the destructor would end the process, so it is logged and the
    // teardown goes on.
    try {
        disconnectFromExternalSupervisor();
    } catch (const std::exception& exception) {
        vigiluxLogError("std::exception caught: %s", exception.what());
    }
    m_externalSupervisorProxy->removeServiceListener(this);
    // The proxy was built on a reference to the transport, so it lets go before the transport
    // does.
    m_externalSupervisorProxy.reset();
    m_externalSupervisorTransport.reset();
}

void Watchdog::readSettings() {
    WatchdogSettings& settings = WatchdogSettings::instance();
    m_moduleMonitorEnabled = boost::get<bool>(settings.getValue("vigilux.module_monitor.enabled"));
    m_cpuHogDetectorEnabled = boost::get<bool>(settings.getValue("vigilux.cpu_hog_detector.enabled"));
    m_systemDiagnosticsEnabled = boost::get<bool>(settings.getValue("vigilux.system_diagnostics.enabled"));
    m_triggerBacktrace = boost::get<bool>(settings.getValue("vigilux.module_monitor.trigger_backtrace"));
    StringTable modules = boost::get<StringTable>(settings.getValue("vigilux.module_monitor.modules"));
    for (const auto& row : modules) {
        // Rows with fewer than two columns are skipped. A timeout that does not begin with a
        // number reads as 0.
        if (row.size() >= 2) {
            m_requiredModules.push_back(
                {row[0], static_cast<int32_t>(std::strtol(row[1].c_str(), nullptr, 10))});
        }
    }
    m_modulesControllingInterval =
        boost::get<int>(settings.getValue("vigilux.modules_controlling_interval_millis"));
    m_keepAliveInterval = boost::get<int>(settings.getValue("vigilux.keep_alive_interval_millis"));
    // Negative intervals are refused here because scaledMillis would turn them into huge ones.
    if (m_modulesControllingInterval < 0) {
        throw WatchdogException("invalid modules_controlling_interval_millis", "Watchdog", LoadSettingsError);
    }
    if (m_keepAliveInterval < 0) {
        throw WatchdogException("invalid keep_alive_interval_millis", "Watchdog", LoadSettingsError);
    }
    vigiluxLogDebug(1, "vigilux.module_monitor.enabled:           %d", m_moduleMonitorEnabled ? 1 : 0);
    vigiluxLogDebug(1, "vigilux.cpu_hog_detector.enabled:         %d", m_cpuHogDetectorEnabled ? 1 : 0);
    vigiluxLogDebug(1, "vigilux.system_diagnostics.enabled:       %d", m_systemDiagnosticsEnabled ? 1 : 0);
    vigiluxLogDebug(1, "vigilux.module_monitor.trigger_backtrace: %d", m_triggerBacktrace ? 1 : 0);
    for (const auto& module : m_requiredModules) {
        vigiluxLogDebug(1, "vigilux.module_monitor.modules.name:        %s", module.m_name.c_str());
        vigiluxLogDebug(1, "vigilux.module_monitor.modules.reg_timeout: %d", module.m_registrationTimeout);
    }
    vigiluxLogDebug(1, "vigilux.modules_controlling_interval_millis: %d", m_modulesControllingInterval);
    vigiluxLogDebug(1, "vigilux.keep_alive_interval_millis: %d", m_keepAliveInterval);
}

// Returns 0 when the supervisor is running and -1 when it could not start. The listener is added
// before any program starts, so that early failures are reported too. The two monitors come last,
// so a failed start has no worker of theirs to stop.
int Watchdog::initialize(bool startPrograms) {
    m_processManager.initialize();
    m_processManager.addListener(this);
    try {
        start();
    } catch (const std::exception& exception) {
        vigiluxLogError("std::exception caught: %s", exception.what());
        return -1;
    }
    if (startPrograms && m_processManager.startProcesses() < 0) {
        // The programs started before the failure end as at a shutdown.
        vigiluxLogError("start of the programs failed, ending those started");
        // Sets the shutdown flag before the programs are killed; without it their breaking links
        // would each schedule a reset.
        doCleanShutdown();
        m_processManager.killAllProcesses();
        stop();
        return -1;
    }
    if (m_systemDiagnosticsEnabled) {
        m_systemDiagnostics.startLogging();
    }
    if (m_cpuHogDetectorEnabled) {
        m_cpuHogDetector.startMonitoring();
    }
    return 0;
}

// One pass of the control cycle. The flags are tested again between the steps because a step can
// set them: a check that schedules a reset makes the same pass skip signalProcedure and go on to
// the reset path. The connection attempt stands outside the first test, as the reset request needs
// the link as well.
void Watchdog::doModulesControl() {
    runTimed("connectToExternalSupervisor", 200, [this]() { connectToExternalSupervisor(); });
    if (!m_resetScheduled && !m_shutdownInProgress) {
        runTimed("notifyExternalWatchdog", 200, [this]() { notifyExternalSupervisor(); });
        if (m_moduleMonitorEnabled &&
            m_moduleCheckTimer->getElapsedMillis() >= scaledMillis(m_modulesControllingInterval)) {
            runTimed("moduleMonitoring", 100, [this]() {
                checkRequiredModules();
                checkRegisteredModules();
            });
            // Reset after the checks, so their own duration does not shorten the next interval.
            m_moduleCheckTimer->resetTimer();
        }
        if (m_cpuHogDetectorEnabled) {
            runTimed("checkCpuHogDetectStatus", 100, [this]() { checkCpuHogDetectStatus(); });
        }
        if (!m_resetScheduled) {
            m_processManager.signalProcedure();
        }
    }
    // Tested before the reset, and it returns, so a reset scheduled earlier is dropped once a
    // shutdown has begun. The workers are stopped before the programs are killed.
    if (m_shutdownInProgress) {
        if (m_systemDiagnosticsEnabled) {
            m_systemDiagnostics.stopLogging();
        }
        if (m_cpuHogDetectorEnabled) {
            m_cpuHogDetector.stopMonitoring();
        }
        m_processManager.killAllProcesses();
        return;
    }
    if (m_resetScheduled) {
        // A program that ends now (its broken link may have scheduled the reset) is still reaped
        // and logged, but is no second failure.
        m_processManager.logEndedProcesses();
        runResetPath();
    }
}

// Spread over several passes: the first triggers the backtraces and starts the delay, the
// following ones return until the delay is over, and each pass after that sends the request. It
// does not block for the whole delay, so the loop can serve its connections in between.
void Watchdog::runResetPath() {
    if (!m_resetPathStarted) {
        if (m_triggerBacktrace) {
            std::string names;
            std::vector<std::string> list;
            for (const auto& module : m_requiredModules) {
                names += module.m_name + " ";
                list.push_back(module.m_name);
            }
            vigiluxLogDebug(2, "Trying to trigger backtrace for %s", names.c_str());
            m_processManager.triggerBacktrace(list);
        }
        // Keeps later passes from triggering the backtraces again and from restarting the delay,
        // which would then never end.
        m_resetPathStarted = true;
        m_resetDelayTimer->resetTimer();
    }
    if (m_resetDelayTimer->getElapsedMillis() < scaledMillis(ResetDelayMillis)) {
        return;
    }
    sendResetRequest();
    // Spaces out the requests, which are repeated as long as the passes go on.
    util::sleepFor(util::scaled(std::chrono::milliseconds(ResetSendPauseMillis)));
}

void Watchdog::doCleanShutdown() {
    // Set before the broadcast: a client link that breaks while the event is being delivered must
    // not schedule a reset.
    m_shutdownInProgress = true;
    broadcastEvent(VigiluxInterface::SystemShutdownApproaching);
    // The kill sequence that follows blocks the loop: event 2 must be in every program's socket first.
    awaitBroadcastDelivery();
}

// Runs the io handlers from here until the output is written, since the loop does not run
// meanwhile. The time limit keeps a program that does not read its socket from holding up the
// shutdown.
void Watchdog::awaitBroadcastDelivery() {
    std::unique_ptr<Timer> timer = newTimer();
    while (hasPendingOutput()) {
        if (timer->getElapsedMillis() >= scaledMillis(BroadcastDeliveryMillis)) {
            vigiluxLogError("broadcast not taken by every program within %d ms, continuing",
                            BroadcastDeliveryMillis);
            return;
        }
        // Sleeps only when no handler was ready, so waiting handlers run one after another without
        // a delay.
        if (m_io.poll_one() == 0) {
            util::sleepFor(std::chrono::milliseconds(1));
        }
    }
}

// Only sets the flag and tells the clients, so callbacks can call it; the reset itself is carried
// out by doModulesControl.
void Watchdog::scheduleReset() {
    m_resetScheduled = true;
    broadcastEvent(VigiluxInterface::SystemResetScheduled);
}

// Answers 0 on each path, also when the registration is refused during a reset or shutdown. A name
// that is already known is taken for a restarted program: its entry gets the new pid and timeout,
// and its alive timer starts again.
void Watchdog::registerProgram(const std::string& name, int32_t pid, uint32_t timeoutMs,
                               armi::Completion<int32_t> done) {
    if (m_resetScheduled || m_shutdownInProgress) {
        vigiluxLogDebug(0, "refusing to register program %s while shutdown is in progress", name.c_str());
        done(0, armi::ErrorCode());
        return;
    }
    auto found = m_registeredModules.find(name);
    if (found == m_registeredModules.end()) {
        m_registeredModules.emplace(name, ModuleControlData(pid, timeoutMs));
        vigiluxLogDebug(1, "Module registered [%s]", name.c_str());
        // A new entry also prompts a connection attempt, without waiting for the next pass.
        connectToExternalSupervisor();
    } else {
        vigiluxLogDebug(1, "Crash detected on module [%s], old PID [%d], new PID [%d]", name.c_str(),
                        found->second.m_pid, pid);
        found->second = ModuleControlData(pid, timeoutMs);
    }
    done(0, armi::ErrorCode());
}

void Watchdog::unregisterProgram(const std::string& name, int32_t pid, armi::Completion<int32_t> done) {
    auto found = m_registeredModules.find(name);
    if (found == m_registeredModules.end()) {
        vigiluxLogError("unregisterModule called on not registered module [%s]", name.c_str());
        done(-1, armi::ErrorCode());
        return;
    }
    // The name may already belong to a restarted program. If its entry holds pid 210, a late call
    // for pid 200 leaves the entry alone and still answers 0.
    if (found->second.m_pid == pid) {
        m_registeredModules.erase(found);
        vigiluxLogDebug(1, "Module [%s] unregistered [pid=%d]", name.c_str(), pid);
    } else {
        vigiluxLogDebug(0, "Module [%s] found but module's pid=%d != %d", name.c_str(), found->second.m_pid,
                        pid);
    }
    done(0, armi::ErrorCode());
}

void Watchdog::isProgramRegistered(const std::string& name, int32_t pid, armi::Completion<bool> done) {
    auto found = m_registeredModules.find(name);
    done(found != m_registeredModules.end() && found->second.m_pid == pid, armi::ErrorCode());
}

void Watchdog::notifyProgramAlive(const std::string& name, int32_t pid, armi::Completion<int32_t> done) {
    (void)pid;
    // The entry is found by name alone. An unknown name is answered with -1 and creates no entry.
    auto found = m_registeredModules.find(name);
    if (found == m_registeredModules.end()) {
        vigiluxLogError("notifyProgramAlive from unregistered module [%s]", name.c_str());
        done(-1, armi::ErrorCode());
        return;
    }
    found->second.resetNotificationTimer();
    done(0, armi::ErrorCode());
}

// Waits for the required modules to register and announces it once. After that the check is over
// for good: a module that unregisters later is not missed here. With an empty list the first call
// makes the announcement.
void Watchdog::checkRequiredModules() {
    if (m_allModulesRegistered) {
        return;
    }
    bool missing = false;
    for (const auto& module : m_requiredModules) {
        if (m_registeredModules.count(module.m_name) != 0) {
            continue;
        }
        // A negative timeout practically means no limit: -1 becomes 4294967295 ms, about 49 days,
        // and is not scaled. Other values go through scaledMillis.
        uint64_t deadline = static_cast<uint32_t>(module.m_registrationTimeout);
        if (module.m_registrationTimeout >= 0) {
            deadline = scaledMillis(module.m_registrationTimeout);
        }
        if (m_startTimer->getElapsedMillis() > deadline) {
            vigiluxLogDebug(0, "Module [%s] registration timeout! [%d ms]", module.m_name.c_str(),
                            module.m_registrationTimeout);
            scheduleReset();
            return;
        }
        // The loop goes on after a module that is still within its time, because a later one may
        // be overdue.
        missing = true;
    }
    if (missing) {
        return;
    }
    m_allModulesRegistered = true;
    vigiluxLogDebug(2, "==== ALL MODULES REGISTERD ====");
    broadcastEvent(VigiluxInterface::AllProgramsRegistered);
}

void Watchdog::checkRegisteredModules() {
    for (const auto& entry : m_registeredModules) {
        if (entry.second.isNotificationTimeoutReached()) {
            vigiluxLogDebug(0, "Module [%s] did not respond!", entry.first.c_str());
            scheduleReset();
            // One overdue module is enough, as the reset concerns the whole system.
            return;
        }
    }
}

void Watchdog::checkCpuHogDetectStatus() {
    pid_t pid = -1;
    if (m_cpuHogDetector.isCpuHogDetected(pid)) {
        vigiluxLogDebug(0, "Trying to neutralize cpu hog, pid=%d", static_cast<int>(pid));
        // The detected process is not killed; its pid serves the log line, and the reset deals
        // with it.
        scheduleReset();
    }
}

void Watchdog::onProcessFailure() {
    vigiluxLogDebug(0, "onProcessFailure");
    scheduleReset();
}

void Watchdog::onServiceEvent(const ExternalSupervisorInterface::Event& event) {
    if (event == ExternalSupervisorInterface::SystemShutdown) {
        vigiluxLogDebug(1, "system shutdown request");
        // The signal makes a shutdown requested from outside take the same way as a SIGTERM sent
        // to the supervisor by hand.
        kill(getpid(), SIGTERM);
    }
}

void Watchdog::onConnected(armi::Transport& t) {
    (void)t;
    vigiluxLogDebug(2, "armi client connected");
}

// Concerns the links of the programs: one that breaks counts as a failure of its program and leads
// to a reset.
void Watchdog::onConnectionError(armi::Transport& t, const armi::ErrorCode& ec) {
    (void)t;
    vigiluxLogError("armi connection error: %s", ec.message().c_str());
    // The kill sequence itself breaks client links: no reset from those.
    if (!m_shutdownInProgress) {
        scheduleReset();
    }
}

void Watchdog::onAcceptError(const armi::ErrorCode& ec) {
    vigiluxLogError("armi accept error: %s", ec.message().c_str());
}

// Concerns the link to the external supervisor. It is only logged, without a reset, because
// doModulesControl tries to connect again on each pass.
void Watchdog::onConnectionError(const armi::ErrorCode& ec) {
    vigiluxLogError("external supervisor connection error: %s", ec.message().c_str());
}

void Watchdog::onDisconnected() {
    vigiluxLogError("disconnected from external supervisor");
}

// Does nothing while the link is open, so it can be called freely. A failed attempt is no error
// for the caller; the next call tries again.
void Watchdog::connectToExternalSupervisor() {
    OSW_ASSERT(m_externalSupervisorProxy);
    if (m_externalSupervisorTransport->isOpen()) {
        return;
    }
    vigiluxLogDebug(2, "Try connecting to the external supervisor...");
    if (m_externalSupervisorProxy->open()) {
        vigiluxLogDebug(2, "Connection to the external supervisor established.");
    } else {
        vigiluxLogDebug(0, "Connection to the external supervisor failed, will retry later");
    }
}

void Watchdog::disconnectFromExternalSupervisor() {
    OSW_ASSERT(m_externalSupervisorProxy);
    vigiluxLogDebug(1, "disconnect from external supervisor");
    m_externalSupervisorProxy->close();
}

void Watchdog::notifyExternalSupervisor() {
    OSW_ASSERT(m_externalSupervisorProxy);
    // The first notification does not wait for the interval. Because the timer is reset only after
    // a send, a notification skipped below is tried again on the next pass.
    if (m_aliveNotificationSent && m_aliveTimer->getElapsedMillis() < scaledMillis(m_keepAliveInterval)) {
        return;
    }
    if (!m_externalSupervisorTransport->isOpen()) {
        vigiluxLogError("External supervisor not connected, alive notification skipped.");
        return;
    }
    // An unanswered notification is not repeated: the call would be refused.
    if (m_externalSupervisorProxy->isCallClosurePending("notifySystemAlive")) {
        vigiluxLogDebug(0, "previous alive notification still unanswered, alive notification skipped");
        return;
    }
    m_externalSupervisorProxy->notifySystemAlive([this](const armi::ErrorCode& ec) {
        if (!ec) {
            vigiluxLogDebug(1, "Ext. supervisor alive-notified");
            return;
        }
        vigiluxLogError("notifySystemAlive call failed: %s", ec.message().c_str());
        // Closing the link after a failed call lets the next pass open a new one.
        disconnectFromExternalSupervisor();
    });
    // The interval counts from the sending, whether or not an answer has come.
    m_aliveTimer->resetTimer();
    m_aliveNotificationSent = true;
}

// Asks for a system reset and returns without waiting for the answer. With the link down nobody
// can be asked, so the supervisor signals itself to shut down instead.
void Watchdog::sendResetRequest() {
    OSW_ASSERT(m_externalSupervisorProxy);
    if (!m_externalSupervisorTransport->isOpen()) {
        vigiluxLogError(
            "External supervisor not connected, shutting down all programs instead of system reset.");
        kill(getpid(), SIGTERM);
        return;
    }
    vigiluxLogDebug(2, "Sending reset request...");
    try {
        m_externalSupervisorProxy->triggerSystemReset([](const armi::ErrorCode& ec) {
            if (ec) {
                vigiluxLogError("triggerSystemReset invocation failed: %s", ec.message().c_str());
                return;
            }
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            vigiluxLogDebug(0, "RESET HAS BEEN SCHEDULED, time since epoch ms %lld",
                            static_cast<long long>(now.count()));
        });
    } catch (const std::exception& exception) {
        vigiluxLogDebug(0, "Reset request send was unsuccessful - closing connection.");
        // A request that cannot be sent closes the link; the next pass connects again before
        // runResetPath repeats the request.
        disconnectFromExternalSupervisor();
    }
}

}  // namespace vigilux
}  // namespace tarn
