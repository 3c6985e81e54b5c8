#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxies/VigiluxServiceBase.h"
#include "supervisor/source/src/CpuHogDetector.h"
#include "supervisor/source/src/ExternalSupervisorProxy.h"
#include "supervisor/source/src/ProcessManager.h"
#include "supervisor/source/src/SystemDiagnostics.h"
#include "supervisor/source/src/Timer.h"
#include "tarn/armi/AsioLocalSocketClientTransport.h"

namespace tarn {
namespace vigilux {

// One registered program: its pid and its alive time-out.
class ModuleControlData {
public:
    ModuleControlData(int32_t pid, uint32_t notificationTimeout);
    ModuleControlData(const ModuleControlData& other);
    ModuleControlData& operator=(const ModuleControlData& other);

    bool isNotificationTimeoutReached() const;
    void resetNotificationTimer();

    int32_t m_pid;
    uint32_t m_notificationTimeout;

private:
    std::unique_ptr<Timer> m_notificationTimer;
};

// A required program and its registration deadline (ms after start).
struct MonitoredProcess {
    std::string m_name;
    int32_t m_registrationTimeout;
};

// Serves the supervisor interface, watches the registered programs and asks the external supervisor
// for the reset of the unit on any failure.
class Watchdog : public VigiluxServiceBase,
                 public ProcessMonitorListener,
                 public ExternalSupervisorProxy::ServiceListener,
                 private ExternalSupervisorProxy::ConnectionListener {
public:
    Watchdog(armi::Acceptor& acceptor, armi::IoService& io);
    ~Watchdog() override;

    int initialize(bool startPrograms);
    void doModulesControl();
    void doCleanShutdown();
    bool isResetScheduled() const { return m_resetScheduled; }

    void registerProgram(const std::string& name, int32_t pid, uint32_t timeoutMs,
                         armi::Completion<int32_t> done) override;
    void unregisterProgram(const std::string& name, int32_t pid, armi::Completion<int32_t> done) override;
    void isProgramRegistered(const std::string& name, int32_t pid, armi::Completion<bool> done) override;
    void notifyProgramAlive(const std::string& name, int32_t pid, armi::Completion<int32_t> done) override;

    void onProcessFailure() override;
    void onServiceEvent(const ExternalSupervisorInterface::Event& event) override;
    void onConnected(armi::Transport& t) override;
    using VigiluxServiceBase::onDisconnected;
    void onConnectionError(armi::Transport& t, const armi::ErrorCode& ec) override;
    void onAcceptError(const armi::ErrorCode& ec) override;

private:
    // Link to the external supervisor (proxy connection listener).
    void onConnectionError(const armi::ErrorCode& ec) override;
    void onDisconnected() override;

    void readSettings();
    void scheduleReset();
    void connectToExternalSupervisor();
    void disconnectFromExternalSupervisor();
    void notifyExternalSupervisor();
    void sendResetRequest();
    void checkRequiredModules();
    void checkRegisteredModules();
    void checkCpuHogDetectStatus();
    void runResetPath();
    // Runs the event loop until every client has the broadcast in its socket, or the bound passed.
    void awaitBroadcastDelivery();

    armi::IoService& m_io;
    ProcessManager m_processManager;
    std::map<std::string, ModuleControlData> m_registeredModules;
    CpuHogDetector m_cpuHogDetector;
    std::shared_ptr<armi::AsioLocalSocketClientTransport> m_externalSupervisorTransport;
    std::shared_ptr<ExternalSupervisorProxy> m_externalSupervisorProxy;
    SystemDiagnostics m_systemDiagnostics;
    bool m_moduleMonitorEnabled = false;
    bool m_cpuHogDetectorEnabled = false;
    bool m_systemDiagnosticsEnabled = false;
    bool m_triggerBacktrace = false;
    std::vector<MonitoredProcess> m_requiredModules;
    int32_t m_modulesControllingInterval = 0;
    int32_t m_keepAliveInterval = 0;
    std::unique_ptr<Timer> m_startTimer;
    std::unique_ptr<Timer> m_moduleCheckTimer;
    std::unique_ptr<Timer> m_aliveTimer;
    std::unique_ptr<Timer> m_resetDelayTimer;
    bool m_allModulesRegistered = false;
    bool m_resetScheduled = false;
    bool m_shutdownInProgress = false;
    bool m_resetPathStarted = false;
    bool m_aliveNotificationSent = false;
};

// Runs fn and writes the budget warning when it took longer than limitMillis.
void runTimed(const char* label, int limitMillis, const std::function<void()>& fn);

}  // namespace vigilux
}  // namespace tarn
