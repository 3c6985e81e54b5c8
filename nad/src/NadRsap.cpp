// The remote-SIM client: start and stop, its state and readiness, and its events.
#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_rsap.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/NadMappings.h"

namespace {

// Library answers of start and stop: 0 already there, 4 sent to the modem, 2 already on the way.
util::Status sapRequestStatus(int libraryReturn) {
    switch (libraryReturn) {
        case 0:
            return util::Status::success;
        case 4:
            return util::Status::pending;
        case 2:
            return util::Status::inProgress;
        default:
            return util::Status::failed;
    }
}

// Kinds of the library's remote-SIM record.
constexpr int kConnectionState = 0;
constexpr int kReadiness = 2;
// Reason of a disconnection after the power-off watch.
constexpr int kReasonSimMissing = 10;

}  // namespace

// The client is answered at once with what the library returned for the start, not with the
// outcome. Whether the connection came up is learned from the connStatus event that onSapEvent
// broadcasts.
void NadAdapterService::connectRsapClient(bool autoPinEntry, Completion<util::Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s()  enterPinAutomatically: %s", "connectRsapClient",
                 autoPinEntry ? "true" : "false");
    // Kept for later: decideEnterPin uses this choice in place of the device setting once the
    // remote SIM is connected.
    m_enterPinOnSap = autoPinEntry;
    done(sapRequestStatus(gsm_SapClientStart(&connectRsapClientComplete)), {});
}

void NadAdapterService::connectRsapClientComplete(int status) {
    get().actionComplete(keyOf(&connectRsapClientComplete), status);
}

// Answered like the start, from the immediate return; the disconnection itself is reported by
// onSapEvent.
void NadAdapterService::disconenctRsapClient(Completion<util::Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "disconenctRsapClient");
    done(sapRequestStatus(gsm_SapClientStop(&disconnectRsapClientComplete)), {});
}

void NadAdapterService::disconnectRsapClientComplete(int status) {
    get().actionComplete(keyOf(&disconnectRsapClientComplete), status);
}

void NadAdapterService::getRsapClientConnectionStatus(Completion<sap::RsapClientConnStatus> done) {
    // The state is asked from the library each time, whereas isReadyForRsap answers from the flag
    // that onSapEvent keeps.
    OSW_debugOut(0, "%s() ", "getRsapClientConnectionStatus");
    done(nad::gsm2NadSapStatus(gsm_GetSapConState()), {});
}

void NadAdapterService::isReadyForRsap(Completion<bool> done) {
    OSW_debugOut(0, "%s() ", "isReadyForRsap");
    done(m_rsapReady, {});
}

// Library thread.
void NadAdapterService::onSapEvent(int kind, int value, int reason) {
    if (kind == kReadiness) {
        // Only becoming ready is announced. Any other value just clears the flag, which clients
        // see through isReadyForRsap.
        m_rsapReady = value == 1;
        if (value == 1) {
            OSW_debugOut(0, "NadAdapterService::%s()  ", "onSapReadyStateEvent");
            postConnectionEvent(nad::ConnectionEvents::EventIdRsapReady, nullptr);
        }
        return;
    }
    if (kind != kConnectionState) {
        return;
    }
    // The connecting step is acknowledged to the library directly and is not broadcast to clients.
    if (value == SAP_CONNECTING) {
        gsm_SetSAPConnecting();
        return;
    }
    // After this test only connected and disconnected remain, which is why the two-way choice of
    // statusValue below is enough.
    if (value != SAP_CONNECTED && value != SAP_DISCONNECTED) {
        return;
    }
    // Worked out for a connection too, where it is normally unknown; only reason 10 becomes
    // simMissing.
    auto reasonValue = reason == kReasonSimMissing ? sap::RsapClientDisconnectionReason::simMissing
                                                   : sap::RsapClientDisconnectionReason::unknown;
    auto statusValue = value == SAP_CONNECTED ? sap::RsapClientConnStatus::connected
                                              : sap::RsapClientConnStatus::disconnected;
    m_ioService.post([this, value, statusValue, reasonValue] {
        // A PinOk from before the connection says nothing about the remote SIM, so it is replaced
        // until a later SIM state sets m_simState again. The change is not broadcast: clients
        // notice it only through getSimState.
        if (value == SAP_CONNECTED && m_simState == nad::SimState::PinOk) {
            OSW_debugOut(0, "NadAdapterService::%s() simulate temp Unknown sim state temporary",
                         "onSapEvent");
            m_simState = nad::SimState::SimUnknown;
        }
        OSW_debugOut(0, "NadAdapterService::%s()  ", "onSapConnectionStateEvent");
        sap::RsapClientEvent event(sap::RsapClientEvents::connStatus);
        event.getParcels().add<sap::RsapClientConnStatus>("status") = statusValue;
        event.getParcels().add<sap::RsapClientDisconnectionReason>("discReason") = reasonValue;
        broadcastEvent(event);
    });
}
