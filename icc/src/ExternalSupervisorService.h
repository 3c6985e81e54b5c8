// The supervisor's road to the vehicle-side processor: its alive signal and reset
// requests go out over the vehicle link, and the processor's shutdown request comes back
// to it as an event.
#pragma once

#include <memory>

#include "proxies/ExternalSupervisorServiceBase.h"

namespace icc {
class RpmsgProxy;
}

class ExternalSupervisorService : public ExternalSupervisorServiceBase {
public:
    explicit ExternalSupervisorService(tarn::armi::Acceptor& acceptor);

    bool initialize() { return true; }
    // Called once by the link's constructor, before the service starts.
    void setRpmsgProxy(icc::RpmsgProxy* proxy) { m_rpmsgProxy = proxy; }

    void notifySystemAlive(tarn::armi::Completion<> done) override;
    void triggerSystemReset(tarn::armi::Completion<> done) override;
    // The vehicle-side processor asked for a shutdown: tells every connected supervisor, and from
    // then on each supervisor that connects (one reconnecting when the request came learns of it).
    void systemShutdown();

    void onClientAccepted(std::shared_ptr<tarn::armi::Transport> transport) override;
    void onConnectionError(tarn::armi::Transport&, const tarn::armi::ErrorCode&) override {}
    void onConnected(tarn::armi::Transport&) override {}
    void onAcceptError(const tarn::armi::ErrorCode&) override {}

private:
    icc::RpmsgProxy* m_rpmsgProxy = nullptr;
    bool m_logTriggerPending = true;
    bool m_shutdownRequested = false;
};
