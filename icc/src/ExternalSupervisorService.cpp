/*
 * Passes the supervisor's alive signals and reset requests to RpmsgProxy, and shutdown requests
 * back to supervisors as events. The proxy must be set before either request arrives, which the
 * asserts check.
 */
#include "icc/src/ExternalSupervisorService.h"

#include "debug/OSW_debug.h"
#include "icc/src/IccPlatform.h"
#include "icc/src/RpmsgProxy.h"

ExternalSupervisorService::ExternalSupervisorService(tarn::armi::Acceptor& acceptor)
    : ExternalSupervisorServiceBase(acceptor) {}

void ExternalSupervisorService::notifySystemAlive(tarn::armi::Completion<> done) {
    OSW_ASSERT(m_rpmsgProxy != nullptr);
    m_rpmsgProxy->notifyAlive();
    // Completes with a default error code, meaning success, once notifyAlive has returned.
    done(tarn::armi::ErrorCode());
}

void ExternalSupervisorService::triggerSystemReset(tarn::armi::Completion<> done) {
    OSW_ASSERT(m_rpmsgProxy != nullptr);
    // Only the first reset request has the log written, ahead of the reset itself; later ones skip
    // this step.
    if (m_logTriggerPending) {
        m_logTriggerPending = false;
        OSW_debugOut(0, "ExternalSupervisorService::%s() Write log file triggered!", "triggerSystemReset");
        icc::platform::triggerLogWrite("SVC");
    }
    m_rpmsgProxy->sendResetRequest("ExternalSupervisorService");
    done(tarn::armi::ErrorCode());
}

void ExternalSupervisorService::systemShutdown() {
    OSW_debugOut(0, "%s() ------triggering system shutdown!------", "systemShutdown");
    // Stays set for the life of the service, as onClientAccepted relies on it for late
    // supervisors.
    m_shutdownRequested = true;
    broadcastEvent(ExternalSupervisorInterface::SystemShutdown);
}

void ExternalSupervisorService::onClientAccepted(std::shared_ptr<tarn::armi::Transport> transport) {
    ExternalSupervisorServiceBase::onClientAccepted(transport);
    if (m_shutdownRequested) {
        OSW_debugOut(0, "%s() supervisor connected, passing the shutdown request on", "onClientAccepted");
        sendEvent(*transport, ExternalSupervisorInterface::SystemShutdown);
    }
}
