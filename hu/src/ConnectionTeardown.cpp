// The disconnection of the current device: services, SIM access, phone links, in reverse
// order of the connection; links that drop by themselves; the supervision timers.
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "hu/src/ConnectionManagerVexo55.h"

namespace {

using bt::SdpServiceClass;
using util::ConnectionMode;
using util::ConnectionState;

constexpr unsigned long kSuccess = 0;
// Pending and in progress both mean that the end is still to come, so the item stays in state
// disconnecting. Other results close the item at once, errors included.
constexpr unsigned long kPending = 2;
constexpr unsigned long kInProgress = 19;
// The short time applies when only the ACL link is left; the 10 s below leave room for profiles
// that are still being released. After either one the link is broken off by force.
constexpr int kAclOnlySeconds = 3;
constexpr int kAclAndProfilesSeconds = 10;
constexpr int kDevDiscSeconds = 190;
// Used in place of the 190 s when the remote-SIM client is not yet down, as its release goes
// through the modem and has to precede that of the SAP link.
constexpr int kDevDiscRsapSeconds = 300;

const char* serviceTag(SdpServiceClass c) {
    switch (c) {
        case SdpServiceClass::HfAudioGateway:
            return "HF";
        case SdpServiceClass::PbapServer:
            return "PBAP";
        default:
            return "MAP";
    }
}

}  // namespace

// Starts the release of everything that is up and returns without waiting. Pending means the end
// is reported later, inProgress that a release already runs, failed that there is nothing to
// release. Success means that nothing was left, and then no callback is made here, so the caller
// has to report the end, as onPhoneAclDisconnected does. Without force, a device that is still
// connecting is left alone.
util::Status ConnectionManagerVexo55::disconnectDevice(bool force) {
    util::Status result = util::Status::pending;
    if (m_devConnState == ConnectionState::disconnecting) {
        result = util::Status::inProgress;
    } else if (m_devConnState == ConnectionState::disconnected ||
               (m_devConnState == ConnectionState::connecting && !force)) {
        OSW_debugOut(0, "ConnMngVexo55::%s() device not connected", __func__);
        result = util::Status::failed;
    } else {
        // The PBAP and MAP routers may not bring their services up on a trigger while the device
        // is being released.
        m_pbapRouter.allowConnectionByTrigger(false);
        m_mapRouter.allowConnectionByTrigger(false);
        m_connTries = 1;
        m_servicesToConnect.clear();
        // A connecting device keeps its state and is only marked as broken. Later steps can thus
        // report a failed connection instead of a disconnection; ending() covers both forms.
        if (m_devConnState == ConnectionState::connected) {
            m_devConnState = ConnectionState::disconnecting;
        } else {
            m_connectionBroken = true;
            OSW_debugOut(0, "ConnMngVexo55::%s() connection broken", __func__);
        }
        for (auto c :
             {SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer}) {
            const auto it = getDeviceService(c);
            if (it == m_deviceServices.end() ||
                (it->state != ConnectionState::connected && it->state != ConnectionState::connecting)) {
                continue;
            }
            // A service that is still connecting keeps that state, though its release is requested
            // as well. If it comes up all the same, releaseWhileEnding is the way to release it
            // again.
            if (it->state == ConnectionState::connected) {
                it->state = ConnectionState::disconnecting;
            }
            const unsigned long status = releaseService(c);
            OSW_debugOut(0, "ConnMngVexo55::%s() disconnectServiceLink(%s)[%s]", __func__, serviceTag(c),
                         bt::btStatusToString(status));
            // No later event is counted on after a final status, so the service is closed here.
            // Otherwise anyServiceNotDisconnected would hold up the end of the device.
            if (status != kPending && status != kInProgress) {
                setDeviceServiceState(c, ConnectionState::disconnected);
            }
        }
        releaseSimAccess(
            "ConnMngVexo55::%s() disconnecting SAP service",
            "ConnMngVexo55::%s() RSAP client in connecting state - wait for connected/disconnected event",
            "ConnMngVexo55::%s() disconnecting RSAP client");
        if (m_cmgrState == ConnectionState::connected) {
            OSW_debugOut(0, "ConnMngVexo55::%s() disconnecting CMGR link", __func__);
            m_cmgrState = ConnectionState::disconnecting;
            disconnectPhoneCmgrLink(m_devAddress, [this](unsigned long status) {
                if (status != kPending && status != kInProgress) {
                    onPhoneCmgrDisconnected(status, 0);
                }
            });
        }
        // Evaluated after all the requests above, so that items closed at once no longer count.
        const bool linksUp = anyServiceNotDisconnected() || m_cmgrState != ConnectionState::disconnected ||
                             m_sapState != ConnectionState::disconnected ||
                             m_rsapClientState != ConnectionState::disconnected;
        if (linksUp) {
            armProfilesBreakOff();
        } else if (!m_aclConnected) {
            // Neither a link nor the ACL is left, so the device is down and the supervision timer
            // below is not started.
            m_devConnState = ConnectionState::disconnected;
            result = util::Status::success;
        } else {
            OSW_debugOut(0, "ConnMngVexo55::%s() only acl still connected - set force disconnected timer",
                         __func__);
            considerDevDisconnection();
        }
        if (result == util::Status::pending) {
            // Chosen by the client's state after the requests: a client that is still
            // disconnecting gives 300 s, a client already down gives 190 s even if the SAP link is
            // still up.
            const int seconds =
                m_rsapClientState != ConnectionState::disconnected ? kDevDiscRsapSeconds : kDevDiscSeconds;
            OSW_debugOut(0, "ConnMngVexo55::%s() disconnection timer: %u seconds", __func__,
                         static_cast<unsigned>(seconds));
            m_devDiscTimer.start(
                seconds, m_attempt.bind(m_attempt.sessionTag(), "devDisc",
                                        [this](bool expired) { onDeviceDisconnectionTimer(expired); }));
        }
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%s] force[%d] addr[%s]", __func__, util::toString(result), force,
                 m_devAddress.toString().c_str());
    return result;
}

// Releases one step per call and relies on the callbacks for the next. A connected client goes
// first and the SAP link follows from onRsapClientDisconnected; the link is released here only if
// the client is already down. A connecting client gets no request, its connected or disconnected
// event carries on. The three texts are log formats, each taking the function name as its only
// argument.
void ConnectionManagerVexo55::releaseSimAccess(const char* sapLine, const char* clientConnectingLine,
                                               const char* clientLine) {
    if (m_rsapClientState == ConnectionState::disconnected && m_sapState == ConnectionState::connected) {
        OSW_debugOut(0, sapLine, __func__);
        releaseSapLink();
    } else if (m_rsapClientState == ConnectionState::connecting) {
        OSW_debugOut(0, clientConnectingLine, __func__);
    } else if (m_rsapClientState == ConnectionState::connected) {
        OSW_debugOut(0, clientLine, __func__);
        releaseRsapClient(true);
    }
}

// Acts only on the current device: another address, or no device at all, gives failed. The
// returned status is that of disconnectDevice; the adapter's reply to the additional forced
// disconnection is only logged.
util::Status ConnectionManagerVexo55::forceDisconnectDevice(const bt::BtAddress& address) {
    util::Status result = util::Status::failed;
    if (m_devConnState != ConnectionState::disconnected && address == m_devAddress) {
        result = disconnectDevice(true);
        if (hasMode(ConnectionMode::phone) && !address.isTarnPoolAddress()) {
            m_phoneAdapter.proxy()->forceDeviceDisconnecton(
                address, reply<unsigned long>("forceDeviceDisconnecton", [](const unsigned long& s) {
                    OSW_debugOut(1, "ConnMngVexo55::%s() forceDeviceDisconnecton[%s]",
                                 "forceDisconnectDevice", bt::btStatusToString(s));
                }));
        }
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%s]", __func__, util::toString(result));
    return result;
}

// The deciding step of the teardown, run again whenever a part has gone down. It either asks for
// the next release, waits, or ends the device. For example, with the CMGR link and the client up
// it releases both; the client's end releases the SAP link, whose end leads back here, and with
// only the ACL link left the 3 s timer starts.
void ConnectionManagerVexo55::considerDevDisconnection() {
    if (anyServiceNotDisconnected()) {
        OSW_debugOut(0, "ConnMngVexo55::%s() HF[%s],PBAP[%s],MAP[%s]", __func__,
                     util::toString(getServiceConnectionState(SdpServiceClass::HfAudioGateway)),
                     util::toString(getServiceConnectionState(SdpServiceClass::PbapServer)),
                     util::toString(getServiceConnectionState(SdpServiceClass::MapServer)));
        return;
    }
    // Taken before the state is overwritten, because it selects the report: an attempt that never
    // completed ends as a failed connection, an established one as a disconnection.
    const bool wasConnecting = m_devConnState == ConnectionState::connecting;
    // In this mode the device ends with its services, and the phone's ACL, CMGR and SAP links are
    // not examined.
    if (m_connMode == ConnectionMode::nad) {
        OSW_debugOut(0,
                     wasConnecting ? "ConnMngVexo55::%s() NAD only - connection failed"
                                   : "ConnMngVexo55::%s() NAD only - disconnected",
                     __func__);
        // The state is set before the report, so code called from there already finds no device
        // and can start a new attempt.
        m_devConnState = ConnectionState::disconnected;
        if (wasConnecting) {
            onDeviceConnected(util::Status::failed, 0);
        } else {
            onDeviceDisconnected(util::Status::success, 0);
        }
        return;
    }
    if (!m_aclConnected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() ACL already disconnected", __func__);
        if (simAccessUp()) {
            // Their end comes (or is asked for): a link that comes up meanwhile is still released.
            OSW_debugOut(0, "ConnMngVexo55::%s() SAP[%s],rSap client[%s] - wait", __func__,
                         util::toString(m_sapState), util::toString(m_rsapClientState));
            return;
        }
        // The CMGR link cannot outlast the ACL link that carries it, so it is closed without
        // waiting for its own event.
        m_cmgrState = ConnectionState::disconnected;
        m_devConnState = ConnectionState::disconnected;
        if (wasConnecting) {
            onDeviceConnected(util::Status::failed, 0);
        } else {
            onDeviceDisconnected(util::Status::success, 0);
        }
        return;
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() HF/PBAP/MAP[disconnected],ACL[connected] - wait", __func__);
    // An attempt being broken off stays in connecting, so that its end is still reported as a
    // failed connection.
    if (!wasConnecting) {
        m_devConnState = ConnectionState::disconnecting;
    }
    if (m_cmgrState == ConnectionState::connected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() disconnecting CMGR link", __func__);
        // Leaving the connected state here keeps a later pass through this function from asking
        // for the same release again.
        m_cmgrState = ConnectionState::disconnecting;
        disconnectPhoneCmgrLink(m_devAddress, [this](unsigned long status) {
            if (status != kPending) {
                onPhoneCmgrDisconnected(status, 0);
            }
        });
    }
    releaseSimAccess("ConnMngVexo55::%s() SAP[connected] - disconnect",
                     "ConnMngVexo55::%s() rSAP client[connecting] - wait",
                     "ConnMngVexo55::%s() rSAP client[connected] - disconnect");
    if (m_cmgrState != ConnectionState::disconnected || m_sapState != ConnectionState::disconnected ||
        m_rsapClientState != ConnectionState::disconnected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() CMGR[%s],SAP[%s],rSAP[%s] - wait", __func__,
                     util::toString(m_cmgrState), util::toString(m_sapState),
                     util::toString(m_rsapClientState));
    } else {
        OSW_debugOut(0, "ConnMngVexo55::%s() wait for ACL disconnection - timeout %us", __func__,
                     static_cast<unsigned>(kAclOnlySeconds));
        // Nothing but the ACL link is left. The phone gets 3 s to drop it by itself before it is
        // broken off; the device then ends in onPhoneAclDisconnected.
        startAclDiscTimer(kAclOnlySeconds, false);
    }
}

// Every class other than HF and PBAP goes to the MAP router, so call it only with the three
// profile classes. The result is the immediate status of the request; pending or in progress means
// the end follows later.
unsigned long ConnectionManagerVexo55::releaseService(SdpServiceClass service) {
    return service == SdpServiceClass::HfAudioGateway ? m_hfRouter.disconnectServiceLink()
           : service == SdpServiceClass::PbapServer   ? m_pbapRouter.disconnectServiceLink()
                                                      : m_mapRouter.disconnectServiceLink();
}

bool ConnectionManagerVexo55::simAccessUp() const {
    return m_sapState != ConnectionState::disconnected || m_rsapClientState != ConnectionState::disconnected;
}

// A release shows in two ways: as state disconnecting for a device that was connected, or as
// connecting plus m_connectionBroken for an attempt that was broken off.
bool ConnectionManagerVexo55::ending() const {
    return m_devConnState == ConnectionState::disconnecting ||
           (m_devConnState == ConnectionState::connecting && m_connectionBroken);
}

void ConnectionManagerVexo55::releaseWhileEnding(SdpServiceClass service) {
    OSW_debugOut(0, "ConnMngVexo55::%s() %s up while the device is released - release it again", __func__,
                 serviceTag(service));
    // Recorded before the request, so that the service counts as not disconnected until its end is
    // known.
    setDeviceServiceState(service, ConnectionState::disconnecting);
    const unsigned long status = releaseService(service);
    if (status != kPending && status != kInProgress) {
        setDeviceServiceState(service, ConnectionState::disconnected);
    }
    // The break-off timer may already have run out before this service came up, so it is armed
    // again if it is not running.
    armProfilesBreakOff();
    processDevConnection();
}

void ConnectionManagerVexo55::armProfilesBreakOff() {
    // A running timer is left as it is. Repeated calls therefore cannot push the break-off further
    // away, and a 3 s wait is not replaced by the 10 s one. The test uses m_aclWasUp, which stays
    // set when m_aclConnected is cleared by the loss of the link.
    if (m_aclWasUp && !m_aclDiscTimer.isActive()) {
        OSW_debugOut(0, "ConnMngVexo55::%s() acl+profiles connected - set force disconnected - timeout %us",
                     "disconnectDevice", static_cast<unsigned>(kAclAndProfilesSeconds));
        startAclDiscTimer(kAclAndProfilesSeconds, true);
    }
}

// The profiles flag only selects the log texts; the action on expiry is the same for both uses.
void ConnectionManagerVexo55::startAclDiscTimer(int seconds, bool profiles) {
    m_aclDiscTimer.start(
        seconds, m_attempt.bind(m_attempt.sessionTag(), "aclDisc", [this, profiles](bool expired) {
            OSW_debugOut(
                0,
                profiles ? "ConnMngVexo55::%s() acl+profiles timer %s" : "ConnMngVexo55::%s() ACL timer %s",
                "onAclDiscTimer", expired ? "timeout" : "aborted");
            // A stopped timer also runs this callback, so only a real expiry may break the link.
            // The state is checked as well because the device may have ended or become connected
            // meanwhile.
            if (!expired || (m_devConnState != ConnectionState::connecting &&
                             m_devConnState != ConnectionState::disconnecting)) {
                return;
            }
            OSW_debugOut(0,
                         profiles ? "ConnMngVexo55::%s() acl+profiles timeout - break link"
                                  : "ConnMngVexo55::%s() ACL timeout - break link off",
                         "onAclDiscTimer");
            brakePhoneLinkOff(m_devAddress, [this, profiles](unsigned long status) {
                // The device may have ended before the reply arrived, and then its outcome no
                // longer matters.
                if (m_devConnState != ConnectionState::disconnecting) {
                    return;
                }
                // Even success only means that the request was taken. The end of the device still
                // comes through onPhoneAclDisconnected.
                if (status == kSuccess || status == kPending || status == kInProgress) {
                    OSW_debugOut(0,
                                 profiles ? "%s() link braking in progress - wait"
                                          : "%s() Link braking in progress - wait",
                                 "brakePhoneLinkOff");
                } else {
                    if (profiles) {
                        OSW_ERROR("link braking failed");
                    } else {
                        OSW_ERROR("Link braking failed");
                    }
                }
            });
        }));
}

// Only one CMGR disconnection runs at a time. A further caller gets status 1 at once, and its
// receiver is not attached to the running request.
void ConnectionManagerVexo55::disconnectPhoneCmgrLink(const bt::BtAddress& address, StatusReceiver receiver) {
    OSW_debugOut(0, "ConnMngVexo55::%s() addr: %s", __func__, address.toString().c_str());
    if (m_cmgrDisconnecting) {
        OSW_debugOut(0, "ConnMngVexo55::%s() disconnectDevice(CMGR) - already in progress, ignoring",
                     __func__);
        receiver(1);
        return;
    }
    m_cmgrDisconnecting = true;
    m_phoneAdapter.proxy()->disconnectDevice(
        address, reply<unsigned long>("disconnectDevice", [this, receiver](const unsigned long& status) {
            OSW_debugOut(1, "ConnMngVexo55::%s() disconnectDevice(CMGR)[%s]", "disconnectPhoneCmgrLink",
                         bt::btStatusToString(status));
            // Cleared before the receiver runs, so that a new disconnection requested from within
            // it is not turned away as already in progress.
            m_cmgrDisconnecting = false;
            receiver(status);
        }));
}

// Changes no state of its own and has no guard against repeated calls; the status goes unchanged
// to the receiver.
void ConnectionManagerVexo55::brakePhoneLinkOff(const bt::BtAddress& address, StatusReceiver receiver) {
    m_phoneAdapter.proxy()->forceDeviceDisconnecton(
        address, reply<unsigned long>("forceDeviceDisconnecton", [receiver](const unsigned long& status) {
            OSW_debugOut(1, "ConnMngVexo55::%s() forceDeviceDisconnecton[%s]", "brakePhoneLinkOff",
                         bt::btStatusToString(status));
            receiver(status);
        }));
}

void ConnectionManagerVexo55::onPhoneCmgrDisconnected(unsigned long status, uint8_t errCode) {
    OSW_debugOut(0, "ConnMngVexo55::%s() status[%s] errcode[%d]", __func__, bt::btStatusToString(status),
                 errCode);
    m_cmgrState = ConnectionState::disconnected;
    // While the ACL link stands, considerDevDisconnection decides what to release next. The code
    // below handles the case where that link went first.
    if (m_aclConnected) {
        considerDevDisconnection();
        return;
    }
    if (m_devConnState == ConnectionState::disconnected) {
        return;
    }
    if (anyServiceNotDisconnected() || simAccessUp()) {
        // The device ends once its services and SIM access are down too.
        OSW_debugOut(0, "ConnMngVexo55::%s() there are still connected services - wait", __func__);
        return;
    }
    // This was the last part to go, so the device ends here. The former state decides between a
    // failed connection and a disconnection, as in considerDevDisconnection.
    const bool wasConnecting = m_devConnState == ConnectionState::connecting;
    m_devConnState = ConnectionState::disconnected;
    if (wasConnecting) {
        onDeviceConnected(util::Status::failed, errCode);
    } else {
        onDeviceDisconnected(bt::toStatus(status), errCode);
    }
}

// With the ACL link gone, nothing on the phone's side can stay up. Whatever still counts as
// connected is released in an orderly way, and the device ends here only if nothing is left to
// wait for.
void ConnectionManagerVexo55::onPhoneAclDisconnected(unsigned long status, uint8_t errCode) {
    OSW_debugOut(0, "ConnMngVexo55::%s() status[%s] errcode[%d]", __func__, bt::btStatusToString(status),
                 errCode);
    if (!m_aclWasUp) {
        OSW_debugOut(0, "ConnMngVexo55::%s() no link of this attempt - ignored", __func__);
        return;
    }
    // Kept because the end may be reported much later from another callback, and
    // onDeviceDisconnected passes this code on to the listeners.
    m_aclDiscErrCode = errCode;
    // Must precede the calls below: disconnectDevice and considerDevDisconnection read it to
    // decide whether there is still a link to wait for.
    m_aclConnected = false;
    // Without the link there is no phone whose SIM could be used, so a pending wait for the
    // modem's readiness is ended early.
    m_rSapReadTimer.stop();
    // disconnectDevice may change the state, so the report at the end relies on this earlier
    // value.
    const ConnectionState before = m_devConnState;
    if (before == ConnectionState::disconnected) {
        return;  // no device left to end
    }
    if (anyServiceNotDisconnected() || m_cmgrState != ConnectionState::disconnected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() there are still connected services", __func__);
        // Forced, because the link can also be lost while the device is still connecting, which an
        // unforced call would refuse.
        const util::Status result = disconnectDevice(true);
        if (result == util::Status::inProgress || result == util::Status::pending) {
            OSW_debugOut(0, "ConnMngVexo55::%s() wait for services disconnection", __func__);
            return;
        }
        m_cmgrState = ConnectionState::disconnected;
        m_aclDiscTimer.stop();
    } else {
        m_aclDiscTimer.stop();
        if (m_sapState != ConnectionState::disconnected ||
            m_rsapClientState != ConnectionState::disconnected) {
            OSW_debugOut(0, "ConnMngVexo55::%s() SAP or rSAP client not disconnected", __func__);
            // SIM access ends on its own path through the modem and the SAP server. With the ACL
            // link down this call only waits, unless the device is in NAD mode, where it ends at
            // once.
            considerDevDisconnection();
            return;
        }
    }
    m_devConnState = ConnectionState::disconnected;
    if (before == ConnectionState::connecting) {
        onDeviceConnected(util::Status::failed, 0);
    } else {
        onDeviceDisconnected(util::Status::success, errCode);
    }
}

// HF is the service the device depends on: its loss breaks off an attempt and forces the release
// of a connected device. The loss of PBAP or MAP only updates the state of that service.
void ConnectionManagerVexo55::onHfgProxyDisconnected(util::Status status, const bt::BtAddress& address) {
    if (!expectsProxyEvent(__func__, status, address)) {
        return;
    }
    setDeviceServiceState(SdpServiceClass::HfAudioGateway, ConnectionState::disconnected);
    if (m_devConnState == ConnectionState::connecting) {
        OSW_debugOut(0, "ConnMngVexo55::%s() connection in progress - brake connection", __func__);
        m_connectionBroken = true;
        // Emptied so that processDevConnection below does not start further services for an
        // attempt that is being broken off.
        m_servicesToConnect.clear();
    } else if (m_devConnState == ConnectionState::connected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() HF disconnected while device connected - force disconnect",
                     __func__);
        (void)disconnectDevice(true);
    }
    processDevConnection();
}

void ConnectionManagerVexo55::onPbapProxyDisconnected(util::Status status, const bt::BtAddress& address) {
    if (!expectsProxyEvent(__func__, status, address)) {
        return;
    }
    // A repeated notice during an attempt must not drive processDevConnection a second time for a
    // service that is already accounted for.
    if (m_devConnState == ConnectionState::connecting &&
        getServiceConnectionState(SdpServiceClass::PbapServer) == ConnectionState::disconnected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() PBAP service already disconnected - ignore this notification",
                     __func__);
        return;
    }
    setDeviceServiceState(SdpServiceClass::PbapServer, ConnectionState::disconnected);
    processDevConnection();
}

void ConnectionManagerVexo55::onMapProxyDisconnected(util::Status status, const bt::BtAddress& address) {
    if (!expectsProxyEvent(__func__, status, address)) {
        return;
    }
    setDeviceServiceState(SdpServiceClass::MapServer, ConnectionState::disconnected);
    processDevConnection();
}

// Final step for a device that had been connected; an attempt that fails goes to onDeviceConnected
// instead. The callers in this file set m_devConnState to disconnected beforehand. Timers and
// flags of the device are cleared before anything is emitted, so a listener that starts a new
// connection does not inherit them.
void ConnectionManagerVexo55::onDeviceDisconnected(util::Status status, uint8_t errCode) {
    OSW_debugOut(0, "ConnMngVexo55::%s() status[%s]errCode[%d]aclDiscErrCode[%d]", __func__,
                 util::toString(status), errCode, m_aclDiscErrCode);
    m_pbapRouter.allowConnectionByTrigger(false);
    m_mapRouter.allowConnectionByTrigger(false);
    m_aclDiscTimer.stop();
    m_devDiscTimer.stop();
    m_phoneNotPaired = false;
    m_connectionBroken = false;
    m_pairingDuringConnection = false;
    m_reconnectAfterPairing = false;
    // A run a listener starts on the disconnection is a new one: this device did not end in it.
    const bool endedDuringRun = m_isAutoConnActive && !m_autoConnDeactivationPending;
    // During an auto-connect run the end of a device is not announced here but handed to
    // onAutoConnectDeviceEnded below. If the run is already due to be deactivated, the
    // disconnection is announced as usual.
    if (!endedDuringRun) {
        emitDeviceDisconnected(status, m_devAddress, m_aclDiscErrCode);
    }
    // The run is closed before its deactivation is announced, so listeners find it already over.
    if (m_isAutoConnActive && m_autoConnDeactivationPending) {
        endAutoConnectRun();
        emitAutoConnectDeactivated();
    } else if (endedDuringRun) {
        onAutoConnectDeviceEnded();
    }
}

void ConnectionManagerVexo55::onDeviceDisconnectionTimer(bool expired) {
    OSW_debugOut(0, "ConnMngVexo55::%s() %s", __func__, expired ? "timeout" : "aborted");
    // A stopped timer, or one that runs out after the device has ended, is only logged.
    if (expired && m_devConnState != ConnectionState::disconnected) {
        OSW_ERROR("device disconnection timeout - runtime exception");
        // Last resort when neither the events nor the forced break-off ended the device. The
        // exception leaves the timer callback, so if nothing further up catches it, the process
        // terminates.
        throw std::runtime_error("device disconnection timeout");
    }
}
