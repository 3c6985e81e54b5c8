/*
 * Watches the link to vigilux and asks ExternalSupervisorService for a system reset when it is
 * lost. A loss leads to a reset only after a successful registration and while no shutdown is in
 * progress.
 */
#include "icc/src/IccVigiluxNotifier.h"

#include "debug/OSW_debug.h"
#include "icc/src/ExternalSupervisorService.h"

IccVigiluxNotifier::IccVigiluxNotifier(tarn::armi::IoService& io, std::string programName,
                                       unsigned aliveIntervalSeconds, std::function<void()> activation,
                                       ExternalSupervisorService& externalSupervisor)
    : VigiluxNotifier(io, std::move(programName), aliveIntervalSeconds, std::move(activation)),
      m_externalSupervisor(externalSupervisor) {}

bool IccVigiluxNotifier::startNotifications(tarn::armi::IoService& io, unsigned timeoutSeconds) {
    // Stored only after the base call returns, so a callback during that call still sees the
    // previous value.
    m_registered = VigiluxNotifier::startNotifications(io, timeoutSeconds);
    return m_registered;
}

void IccVigiluxNotifier::onDisconnected() {
    if (!m_registered) {
        return;
    }
    if (shutdownInProgress()) {
        // Event 2 closed the link: its end is no fault.
        OSW_debugOut(1, "%s() disconnected from vigilux,  shutdown in progress - ignoring!",
                     "onDisconnected");
        return;
    }
    OSW_ERROR("disconnected from vigilux, trigger reset");
    // The completion does nothing, but one must be given because triggerSystemReset calls it.
    m_externalSupervisor.triggerSystemReset([](const tarn::armi::ErrorCode&) {});
}

void IccVigiluxNotifier::onConnectionError(const tarn::armi::ErrorCode& ec) {
    // An error before registration is logged without a reset, unlike a disconnect at that stage,
    // which passes silently.
    if (!m_registered) {
        OSW_ERROR("vigilux connection failed: %s", ec.message().c_str());
        return;
    }
    if (shutdownInProgress()) {
        OSW_debugOut(1, "%s() vigilux connection broken,  shutdown in progress - ignoring! (%s)",
                     "onConnectionError", ec.message().c_str());
        return;
    }
    OSW_ERROR("vigilux connection broken, trigger reset, error: %s", ec.message().c_str());
    m_externalSupervisor.triggerSystemReset([](const tarn::armi::ErrorCode&) {});
}
