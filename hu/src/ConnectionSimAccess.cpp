// SIM access: the modem uses the connected phone's SIM through the phone's SAP link. The
// chain (modem ready, SAP link, remote-SIM client) is set up before the profile services and
// taken down again; sniff mode is kept off the phone's link while the remote SIM is used.
#include "debug/OSW_debug.h"
#include "hu/src/ConnectionManagerVexo55.h"
#include "proxies/NadEvents.h"
#include "util/tarn_time.h"

namespace {

using util::ConnectionState;

// Counted from the modem's "not ready" answer, not from the request itself, because the timer is
// started only inside that reply.
constexpr int kRsapReadySeconds = 45;
// Bound for the whole release of the device, armed when the remote-SIM client goes down while the
// device is connecting or disconnecting. If it runs out before the device is disconnected,
// onDeviceDisconnectionTimer throws. ConnectionTeardown.cpp keeps its own constant of the same
// name and value, so a change here does not reach that one.
constexpr int kDevDiscSeconds = 190;
// The modem announces a client's start within its 15 s guard and its stop within its 60 s one:
// without the event it is asked after this bound, again while it says the client is on its way,
// and at the last ask taken as down.
constexpr uint64_t kRsapClientBoundMs = 30000;
// With three asks at 30000 ms each (before scaling), a client that keeps answering "connecting" is
// asked after about 30, 60 and 90 s. The third ask no longer satisfies m_rsapClientAsks < 3, so
// the client is then treated as disconnected.
constexpr unsigned kRsapClientAsks = 3;

}  // namespace

// Asks the modem once and, on "not ready", waits for the readiness event that onNadServiceEvent
// turns into m_rsapReady plus a stopped timer. Only one request runs at a time. A second caller
// gets false at once, and the flags of the running request stay untouched.
void ConnectionManagerVexo55::requestRsapReadiness(std::function<void(bool)> receiver) {
    if (m_rsapReadinessRequested) {
        OSW_debugOut(0, "ConnMngVexo55::%s() previous request in progress - rSapReadiness false", __func__);
        receiver(false);
        return;
    }
    // Cleared before asking, so that readiness left from an earlier request cannot be reported
    // when this wait runs out.
    m_rsapReady = false;
    m_rsapReadinessRequested = true;
    m_nadAdapter.proxy()->isReadyForRsap(reply<bool>("isReadyForRsap", [this, receiver](const bool& ready) {
        if (ready) {
            OSW_debugOut(0, "ConnMngVexo55::%s() nad rsap readiness - ready", "requestRsapReadiness");
            m_rsapReadinessRequested = false;
            m_rsapReady = true;
            receiver(true);
            return;
        }
        OSW_debugOut(0, "ConnMngVexo55::%s() nad rsap readiness, not ready - wait up to %us for event",
                     "requestRsapReadiness", static_cast<unsigned>(kRsapReadySeconds));
        // The wait ends either by the timeout or by a stop, and both run the same callback.
        // Besides the readiness event, the loss of the phone's ACL link also stops this timer.
        m_rSapReadTimer.start(
            kRsapReadySeconds,
            m_attempt.bind(m_attempt.sessionTag(), "rSapRead", [this, receiver](bool expired) {
                OSW_debugOut(0, "ConnMngVexo55::%s() nad rsap readiness - %s", "requestRsapReadiness",
                             expired ? "timeout" : "aborted");
                m_rsapReadinessRequested = false;
                // The answer comes from m_rsapReady, not from "expired": a stop caused by the
                // readiness event gives true, while a stop caused by the ACL loss gives false
                // unless the event was seen before it.
                receiver(m_rsapReady);
            }));
    }));
}

void ConnectionManagerVexo55::onRsapReadiness(bool ready) {
    if (m_devConnState != ConnectionState::connecting) {
        return;  // the attempt ended meanwhile
    }
    if (!ready) {
        OSW_debugOut(0, "ConnMngVexo55::%s() nad not ready for rsap connection - force disconnect", __func__);
        // Status 2 is what the teardown code calls kPending: the link is still going down, so
        // nothing is concluded here. With other values the link is handled as gone right away.
        disconnectPhoneCmgrLink(m_devAddress, [this](unsigned long status) {
            if (status != 2) {
                onPhoneCmgrDisconnected(status, 0);
            }
        });
        return;
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() establishing SAP connection", __func__);
    // Set before the request goes out, so that teardown code running before the reply already
    // counts the SAP link as something that has to be released.
    m_sapState = ConnectionState::connecting;
    connectSapService(m_devAddress, [this](util::Status status) {
        // Pending leaves the state at connecting. A failure takes the same path as a lost link,
        // and onPhoneSapDisconnected may then go on with the phone alone.
        if (status == util::Status::success) {
            onPhoneSapConnected();
        } else if (status != util::Status::pending) {
            onPhoneSapDisconnected(status, 0);
        }
    });
}

void ConnectionManagerVexo55::connectSapService(const bt::BtAddress& address,
                                                std::function<void(util::Status)> receiver) {
    m_sapServer.proxy()->createServiceLink(address.toString(),
                                           reply<util::Status>("createServiceLink", receiver));
}

void ConnectionManagerVexo55::disconnectSapService(const bt::BtAddress& address,
                                                   std::function<void(util::Status)> receiver) {
    (void)address;
    // The request carries no address; the parameter is there only to match connectSapService.
    m_sapServer.proxy()->disconnectServiceLink(reply<util::Status>("disconnectServiceLink", receiver));
}

void ConnectionManagerVexo55::connectRsapClient(std::function<void(util::Status)> receiver) {
    const bool storePin = m_phoneSettings.getStorePin();
    OSW_debugOut(0, "ConnMngVexo55::%s() storePin[%d]", __func__, storePin);
    // Sniff mode is switched off before the modem is asked to start its client. allowForSniffMode
    // permits it again once the client is down and the ACL link still stands.
    requestDisableSniff(true, m_devAddress);
    m_nadAdapter.proxy()->connectRsapClient(storePin, reply<util::Status>("connectRsapClient", receiver));
}

void ConnectionManagerVexo55::disconnectRsapClient(std::function<void(util::Status)> receiver) {
    m_nadAdapter.proxy()->disconenctRsapClient(reply<util::Status>("disconenctRsapClient", receiver));
}

// When the adapter is closed the function returns without calling the receiver, so no step that
// must happen may depend on that callback. The same holds for requestSapDisableSniff.
void ConnectionManagerVexo55::requestDisableSniff(bool disabled, const bt::BtAddress& address,
                                                  std::function<void(util::Status)> receiver) {
    if (!m_phoneAdapter.isOpen()) {
        OSW_debugOut(0, "ConnMngVexo55::%s() phone adapter not connected - skipped", __func__);
        return;
    }
    m_phoneAdapter.proxy()->disableSniff(
        disabled, address, reply<unsigned long>("disableSniff", [disabled, receiver](const unsigned long& s) {
            OSW_debugOut(1, "ConnMngVexo55::%s() disableSniff[%s]disabled[%d]", "requestDisableSniff",
                         bt::btStatusToString(s), disabled);
            if (receiver) {
                receiver(bt::toStatus(s));
            }
        }));
}

void ConnectionManagerVexo55::requestSapDisableSniff(bool disabled,
                                                     std::function<void(util::Status)> receiver) {
    if (!m_sapServer.isOpen()) {
        OSW_debugOut(0, "ConnMngVexo55::%s() SAP server not connected - skipped", __func__);
        return;
    }
    m_sapServer.proxy()->disableSniffMode(
        disabled, reply<util::Status>("disableSniffMode", [receiver](const util::Status& s) {
            OSW_debugOut(1, "ConnMngVexo55::%s() disableSniffMode(SAP)[%s]", "requestSapDisableSniff",
                         util::toString(s));
            if (receiver) {
                receiver(s);
            }
        }));
}

// Counterpart of the disableSniff request in connectRsapClient, sent to the phone adapter and to
// the SAP server. Neither reply is waited for, so the teardown goes on regardless of the outcome.
void ConnectionManagerVexo55::allowForSniffMode() {
    OSW_debugOut(0, "ConnMngVexo55::%s() ", __func__);
    requestDisableSniff(false, m_devAddress);
    requestSapDisableSniff(false);
}

void ConnectionManagerVexo55::setPhoneSettings(const bt::BtAddress& address, rdp::DeviceSetting setting,
                                               int value, std::function<void(util::Status)> receiver) {
    m_phoneAdapter.proxy()->setDeviceSetting(address.toString(), setting, value,
                                             reply<util::Status>("setDeviceSetting", receiver));
}

// Callers need the remote-SIM client to be down or on its way out first, as it works over this
// link. Pending and inProgress leave the state at disconnecting until the end is reported. Any
// other status, a failure included, closes the step at once, so a refused request cannot stall the
// teardown.
void ConnectionManagerVexo55::releaseSapLink() {
    m_sapState = ConnectionState::disconnecting;
    disconnectSapService(m_devAddress, [this](util::Status s) {
        if (s != util::Status::pending && s != util::Status::inProgress) {
            onPhoneSapDisconnected(s, 0);
        }
    });
}

// ignoreInProgress decides how an "in progress" reply is read: with true it means the end is still
// to come, with false it counts as the end. Whenever the end is still open, awaitRsapClient guards
// against an event that never arrives.
void ConnectionManagerVexo55::releaseRsapClient(bool ignoreInProgress) {
    m_rsapClientState = ConnectionState::disconnecting;
    disconnectRsapClient([this, ignoreInProgress](util::Status s) {
        if (s != util::Status::pending && !(ignoreInProgress && s == util::Status::inProgress)) {
            onRsapClientDisconnected();
        } else {
            awaitRsapClient();
        }
    });
}

// Used for both directions, start and stop of the client. onRsapClientConnected and
// onRsapClientDisconnected leave the wait and reset the ask counter, so each new transition gets
// its full number of asks.
void ConnectionManagerVexo55::awaitRsapClient() {
    m_rsapClientWait.enter(
        tarn_time_scaled_ms(kRsapClientBoundMs),
        m_attempt.bind(m_attempt.sessionTag(), "rsapClientWait", [this] { askRsapClient(); }));
}

void ConnectionManagerVexo55::askRsapClient() {
    ++m_rsapClientAsks;
    OSW_debugOut(0, "ConnMngVexo55::%s() no event of the rSap client[%s] - ask the modem (%u)", __func__,
                 util::toString(m_rsapClientState), m_rsapClientAsks);
    m_nadAdapter.proxy()->getRsapClientConnectionStatus(reply<sap::RsapClientConnStatus>(
        "getRsapClientConnectionStatus", [this](const sap::RsapClientConnStatus& status) {
            OSW_debugOut(0, "ConnMngVexo55::%s() getRsapClientConnectionStatus[%s]", "askRsapClient",
                         sap::toString(status));
            // Only the two transitional answers are worth another wait; every other status is
            // final.
            const bool settled = status != sap::RsapClientConnStatus::connecting &&
                                 status != sap::RsapClientConnStatus::disconnecting;
            if (!settled && m_rsapClientAsks < kRsapClientAsks) {
                awaitRsapClient();
                return;
            }
            // Anything but "connected" is passed on as disconnected, including a transitional
            // answer at the last ask. For example, a client still "connecting" at ask 3 arrives in
            // onRsapClientStatus as disconnected with reason unknown, is marked as a broken
            // connection, and the SAP link is released next.
            onRsapClientStatus(status == sap::RsapClientConnStatus::connected
                                   ? status
                                   : sap::RsapClientConnStatus::disconnected,
                               sap::RsapClientDisconnectionReason::unknown);
        }));
}

// The second link of the chain is up, so the modem's client can be started on it, unless the
// attempt was broken off in the meantime.
void ConnectionManagerVexo55::onPhoneSapConnected() {
    OSW_debugOut(0, "ConnMngVexo55::%s() ", __func__);
    m_sapState = ConnectionState::connected;
    if (m_phoneNotPaired) {
        setPhoneSettings(m_devAddress, rdp::DeviceSetting::useSap, 1, [](util::Status) {});
    }
    // The break-off came while the SAP link was being set up. No client has been started on it, so
    // the link is released directly without the client step.
    if (m_connectionBroken) {
        OSW_debugOut(0, "ConnMngVexo55::%s() connection broken", __func__);
        m_servicesToConnect.clear();
        m_sapState = ConnectionState::disconnecting;
        disconnectSapService(m_devAddress, [this](util::Status s) {
            OSW_debugOut(0, "ConnMngVexo55::%s() rSap connection disconnected", "operator()");
            if (s != util::Status::pending) {
                onPhoneSapDisconnected(s, 0);
            }
        });
        return;
    }
    // The state must leave disconnected before the request, because onRsapClientStatus ignores
    // news of a client that is in that state.
    m_rsapClientState = ConnectionState::connecting;
    connectRsapClient([this](util::Status s) {
        if (s == util::Status::success) {
            onRsapClientConnected();
        } else if (s == util::Status::pending) {
            // The modem has accepted the request, and the result comes as an event. The bounded
            // wait covers the case that it does not.
            awaitRsapClient();
        } else {
            OSW_debugOut(0, "ConnMngVexo55::%s() rSap connection failed", "operator()");
            // A refused start takes the normal way down: onRsapClientDisconnected releases the SAP
            // link, and the end of that link decides whether the phone alone is connected.
            m_rsapClientConnProblem = true;
            onRsapClientDisconnected();
        }
    });
}

void ConnectionManagerVexo55::onNadServiceEvent(const util::Event& event) {
    if (event.getClassId() == nad::ConnectionEvent::classId) {
        const auto* connEv = dynamic_cast<const nad::ConnectionEvent*>(&event);
        OSW_ASSERT(connEv != nullptr);
        OSW_debugOut(0, "ConnMngVexo55::%s() conn event: %s", __func__, connEv->getEventIdAsStr());
        if (connEv->getEventId() == nad::ConnectionEvents::EventIdRsapReady) {
            // The flag has to be set before the stop, since stopping the timer leads to the
            // callback that hands m_rsapReady to the receiver.
            m_rsapReady = true;
            m_rSapReadTimer.stop();
        }
    } else if (event.getClassId() == sap::RsapClientEvent::classId) {
        const auto* sapEv = dynamic_cast<const sap::RsapClientEvent*>(&event);
        OSW_ASSERT(sapEv != nullptr);
        OSW_debugOut(0, "ConnMngVexo55::%s() sap event: %s", __func__, sapEv->getEventIdAsStr());
        if (sapEv->getEventId() != sap::RsapClientEvents::connStatus) {
            return;
        }
        const auto& parcels = sapEv->getParcels();
        sap::RsapClientConnStatus status;
        sap::RsapClientDisconnectionReason reason = sap::RsapClientDisconnectionReason::unknown;
        // The parcels are read completely before any state is touched, so an event with a missing
        // or mistyped value is dropped whole. The reason is optional and stays unknown when
        // absent, which later counts as a broken connection.
        try {
            status = parcels.get<sap::RsapClientConnStatus>("status");
            if (parcels.contains("discReason")) {
                reason = parcels.get<sap::RsapClientDisconnectionReason>("discReason");
            }
        } catch (const std::exception& e) {
            OSW_ERROR("sap event dropped: %s", e.what());
            return;
        }
        onRsapClientStatus(status, reason);
    }
}

// Common entry for the modem's events and for the answers askRsapClient fetches, so both lead to
// the same transitions. The statuses connecting and disconnecting change nothing here.
void ConnectionManagerVexo55::onRsapClientStatus(sap::RsapClientConnStatus status,
                                                 sap::RsapClientDisconnectionReason reason) {
    if (m_rsapClientState == ConnectionState::disconnected) {
        // No client of this attempt (an earlier one's news, or again).
        OSW_debugOut(0, "ConnMngVexo55::%s() rSap client[disconnected] - %s ignored", __func__,
                     sap::toString(status));
        return;
    }
    if (status == sap::RsapClientConnStatus::connected) {
        onRsapClientConnected();
    } else if (status == sap::RsapClientConnStatus::disconnected) {
        // An end counts as a problem only when the client was up or coming up. In state
        // disconnecting it is the end that was asked for. A missing SIM is a problem too, but not
        // a broken connection.
        if (m_rsapClientState == ConnectionState::connected ||
            m_rsapClientState == ConnectionState::connecting) {
            m_rsapClientConnProblem = true;
            if (reason == sap::RsapClientDisconnectionReason::simMissing) {
                OSW_debugOut(0, "ConnMngVexo55::%s() rSap disconnected - sim missing", "onNadServiceEvent");
                m_rsapConnBroken = false;
            } else {
                OSW_debugOut(0, "ConnMngVexo55::%s() rSap connection broken", "onNadServiceEvent");
                m_rsapConnBroken = true;
            }
        }
        onRsapClientDisconnected();
    }
}

void ConnectionManagerVexo55::onRsapClientConnected() {
    OSW_debugOut(0, "ConnMngVexo55::%s() ", __func__);
    m_rsapClientWait.leave();
    m_rsapClientAsks = 0;
    m_rsapClientState = ConnectionState::connected;
    // The client came up after the release of the device had begun. While it was connecting,
    // releaseSimAccess only waited, so its release is started here.
    if (m_devConnState == ConnectionState::disconnecting) {
        OSW_debugOut(0, "ConnMngVexo55::%s() disconnecting RSAP client", __func__);
        releaseRsapClient(true);
        return;
    }
    // The modem's services are put together only now, when its client is running on the phone's
    // SIM; processDevConnection then carries the attempt on.
    composeNadServices();
    processDevConnection();
}

// Teardown runs against the order of the setup: with the client gone, the SAP link follows, and
// the end of that link brings in the rest. This is also the way for a client that never came up.
void ConnectionManagerVexo55::onRsapClientDisconnected() {
    OSW_debugOut(0, "ConnMngVexo55::%s() ", __func__);
    m_rsapClientWait.leave();
    m_rsapClientAsks = 0;
    m_rsapClientState = ConnectionState::disconnected;
    if (m_aclConnected) {
        allowForSniffMode();
        // Supervises the remaining steps in both directions. If the attempt falls back to the
        // phone alone, onPhoneSapDisconnected stops this timer again.
        if (m_devConnState == ConnectionState::connecting ||
            m_devConnState == ConnectionState::disconnecting) {
            OSW_debugOut(0, "ConnMngVexo55::%s() disconnection timer: %u seconds", __func__,
                         static_cast<unsigned>(kDevDiscSeconds));
            m_devDiscTimer.start(kDevDiscSeconds,
                                 m_attempt.bind(m_attempt.sessionTag(), "devDisc", [this](bool expired) {
                                     onDeviceDisconnectionTimer(expired);
                                 }));
        } else {
            OSW_debugOut(0, "ConnMngVexo55::%s() dev already connected/disconnected - no disconnection timer",
                         __func__);
        }
    }
    if (m_sapState != ConnectionState::disconnected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() disconnecting SAP service", __func__);
        releaseSapLink();
    } else {
        OSW_debugOut(0, "ConnMngVexo55::%s() SAP service already disconnected", __func__);
        // No SAP end is left to wait for, so the device is examined directly instead of from
        // onPhoneSapDisconnected.
        if (m_devConnState != ConnectionState::disconnected) {
            considerDevDisconnection();
        } else {
            OSW_debugOut(0, "ConnMngVexo55::%s() no device connected - ignore", __func__);
        }
    }
}

// Handles an ordered release, a failed setup and a link lost by itself. What follows depends on
// whether the client is still connected and on how far the device had come.
void ConnectionManagerVexo55::onPhoneSapDisconnected(util::Status status, uint8_t errCode) {
    OSW_debugOut(0, "ConnMngVexo55::%s() status[%s] errcode[%d]", __func__, util::toString(status), errCode);
    m_sapState = ConnectionState::disconnected;
    // The client cannot work without the SAP link, so it is released too. Its end comes back
    // through onRsapClientDisconnected, which finds the SAP link already disconnected and goes
    // straight to the device.
    if (m_rsapClientState == ConnectionState::connected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() disconnecting RSAP client", __func__);
        releaseRsapClient(false);
        if (m_devConnState == ConnectionState::connected) {
            OSW_debugOut(0,
                         "ConnMngVexo55::%s() device in state [connected] - force HF/PBAP/MAP disconnection",
                         __func__);
            (void)disconnectDevice(true);
        }
    } else {
        bool fellBack = false;
        if (m_devConnState == ConnectionState::connecting) {
            if (m_connectionBroken) {
                OSW_debugOut(0, "ConnMngVexo55::%s() connection broken", __func__);
                m_servicesToConnect.clear();
                considerDevDisconnection();
            } else if (m_deviceServices.empty()) {
                // No service was composed yet, so nothing has to be undone and the attempt can go
                // on in phone mode. The 190 s timer that the client's end may have started must
                // stop, or it would run on against a healthy connection.
                if (m_devDiscTimer.isActive()) {
                    OSW_debugOut(0, "ConnMngVexo55::%s() stop disconnection timer", __func__);
                    m_devDiscTimer.stop();
                }
                OSW_debugOut(0, "ConnMngVexo55::%s() connection to PH only", __func__);
                m_connMode = util::ConnectionMode::phone;
                composePhoneServices(m_phoneSupportedServices);
                fellBack = true;  // the phone alone may be connected at once: not to be undone below
                processDevConnection();
            } else {
                OSW_debugOut(0, "ConnMngVexo55::%s() connection to services in progress - brake it",
                             __func__);
                // Services of the old mode are already being connected, so the mode cannot be
                // switched under them. The attempt is marked as broken and no further service is
                // started.
                m_connectionBroken = true;
                m_servicesToConnect.clear();
            }
        }
        if (fellBack) {
        } else if (m_devConnState == ConnectionState::disconnecting) {
            considerDevDisconnection();
        } else if (m_devConnState == ConnectionState::connected) {
            OSW_debugOut(0, "ConnMngVexo55::%s() connection broken - force disconnect", __func__);
            (void)disconnectDevice(true);
        }
    }
    if (!m_aclConnected && m_rsapClientState == ConnectionState::connected) {
        considerDevDisconnection();
    }
}
