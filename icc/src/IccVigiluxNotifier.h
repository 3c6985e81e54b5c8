// wickmor's supervisor client: losing the supervisor asks the vehicle-side processor for a
// system reset instead of ending the program.
#pragma once

#include "util/VigiluxNotifier.h"

class ExternalSupervisorService;

class IccVigiluxNotifier : public VigiluxNotifier {
public:
    IccVigiluxNotifier(tarn::armi::IoService& io, std::string programName, unsigned aliveIntervalSeconds,
                       std::function<void()> activation, ExternalSupervisorService& externalSupervisor);

    // As the base's; a loss before it has succeeded is left to the caller.
    bool startNotifications(tarn::armi::IoService& io, unsigned timeoutSeconds);

    void onConnectionError(const tarn::armi::ErrorCode& ec) override;
    void onDisconnected() override;

private:
    ExternalSupervisorService& m_externalSupervisor;
    bool m_registered = false;
};
