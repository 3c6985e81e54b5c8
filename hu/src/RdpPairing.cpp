// Pairing for the head unit: phones' pairing requests (+RAUT), their confirmation (AT+RAUT=), the
// legacy PIN detour, de-authorization, external authorization and cancelling (AT+RBRK).
// Passkeys and PINs are never logged.
#include <cstdio>

#include "hu/src/RdpDispatcherLog.h"
#include "hu/src/RdpDispatcherVexo55.h"

namespace {

// How long, in seconds, a legacy pairing waits for the head unit's AT+RAUT= before it counts as
// failed.
constexpr int kLegacyPairingSeconds = 30;
// Printed in log lines where the PIN or passkey would otherwise stand.
constexpr const char* kMasked = "****";
const auto kPhoneAndNad = static_cast<util::ConnectionMode>(3);

// Translates the digit of AT+RAUT= for the phone adapter. The digits 2 and 1 are the ones
// onPhServPairingEvent sends out with +RAUT; any other, such as 0, becomes NoAuthentication.
bt::AuthenticationType toAuthenticationType(RdpParam::AutType type) {
    switch (type) {
        case 2:
            return bt::AuthenticationType::SecureSimplePairing;
        case 1:
            return bt::AuthenticationType::PasskeyEntry;
        default:
            return bt::AuthenticationType::NoAuthentication;
    }
}

}  // namespace

// Passes a phone's pairing request on to the head unit as +RAUT. A secure simple pairing is
// confirmed directly by the AT+RAUT= that follows. A legacy one takes a detour: the phone is
// disconnected, AT+RAUT= brings the PIN and starts a reconnection, and the phone's second request
// is then answered from the stored PIN without asking the head unit again.
void RdpDispatcherVexo55::onPhServPairingEvent(const bt::PairingReqEvent& event) {
    const util::ParcelCollection& parcels = event.getParcels();
    const auto address = parcels.get<bt::BtAddress>("btaddr");
    LOG("Pairing event: %s addr[%s]", event.getEventIdAsStr(), address.toString().c_str());
    const auto id = event.getEventId();
    if (id != bt::PairingReqEvents::SspPairingReq && id != bt::PairingReqEvents::LegacyPairingReq) {
        LOG("Unknown pairing event");
        return;
    }
    // While auto-connect runs, a request gets through only if pairing to the top device is allowed
    // and this phone is on top of the temporary list. Otherwise it is dropped and the head unit
    // hears nothing of it.
    const bool cycleActive = m_connectionManager.isAutoConnectActive();
    if (cycleActive) {
        bool onTop = false;
        if (m_connectionManager.allowPairingToTopDevice()) {
            LOG("Pairing to device while auto-connect allowed");
            onTop = m_connectionManager.isDevOnTopTmpAutoconnectList(address);
            if (onTop) {
                LOG("Dev [%s] is on top", address.toString().c_str());
            }
        }
        if (!onTop) {
            LOG("Pairing event ignored - auto-connect active");
            resetLastConnecting();
            return;
        }
    }
    RdpAuthData auth;
    auth.bdAddr = address;
    if (id == bt::PairingReqEvents::SspPairingReq) {
        char passkey[16];
        // Padded with zeros to six digits, so 1234 is sent as "001234". The buffer has room for
        // the ten digits of a 32-bit number and the terminating zero.
        std::snprintf(passkey, sizeof(passkey), "%06u", parcels.get<unsigned int>("number"));
        auth.autType = 2;
        auth.passkey = passkey;
        // Set before +RAUT goes out, because onRdpCmdEventRemotelyAuthorize refuses an AT+RAUT=
        // that arrives while no request is pending.
        m_pairingPending = true;
        respondent().sendUnsolicitedAuthorizationEvent(auth);
        return;
    }
    // A zero address means that no legacy pairing is under way. The same phone asking again ends
    // the detour, so timer and address are reset before the confirmation is sent.
    if (!m_legacyPairingAddress.isZero() && address == m_legacyPairingAddress) {
        m_legacyPairingTimer.stop();
        m_legacyPairingAddress = bt::BtAddress();
        std::string pin;
        // The swap moves the PIN into a local string and leaves the member empty, so the stored
        // PIN serves for one confirmation only.
        pin.swap(m_legacyPairingPin);
        LOG("Legacy pairing pin already known [%s]", address.toString().c_str());
        // The head unit already had its OK when it delivered the PIN, so the callback does nothing
        // with the status.
        requestPairingConfirmation(address, bt::AuthenticationType::PasskeyEntry, true, pin,
                                   [](unsigned long) {});
        return;
    }
    auth.autType = 1;
    // The detour starts an auto-connect cycle of its own, so it isn't begun while another is
    // active. The request is then only passed on, to be confirmed directly.
    if (cycleActive) {
        LOG("Legacy pairing while auto connect active - workaround not allowed");
    } else {
        // Address and timer are in place before the phone is disconnected, so the detour is
        // already on record when the disconnection takes effect.
        m_legacyPairingAddress = address;
        // The callback also runs when the timer is stopped early, with expired false. Only a real
        // expiry may fail the pairing, since the early stops belong to a detour that moves on or
        // is already being ended.
        m_legacyPairingTimer.start(kLegacyPairingSeconds, [this](bool expired) {
            if (expired) {
                finishLegacyPairingWithFailure();
            } else {
                OSW_debugOut(0, "RdpDispatcherVexo55::%s() timer %s", "legacyPairing", "aborted");
            }
        });
        LOG("Legacy pairing - disconnect and reconnect if AT+RAUT receive");
        (void)m_connectionManager.forceDisconnectDevice(address);
    }
    m_pairingPending = true;
    respondent().sendUnsolicitedAuthorizationEvent(auth);
}

void RdpDispatcherVexo55::requestPairingConfirmation(const bt::BtAddress& address,
                                                     bt::AuthenticationType type, bool accept,
                                                     const std::string& passkey,
                                                     std::function<void(unsigned long)> callback) {
    // The call returns before the result is known. The callback is copied into the reply handler
    // and gets the status later, so what it captures must still be valid then.
    m_phoneAdapter.proxy()->confirmPairing(
        address, type, accept, passkey,
        reply<PhoneAdapterInterface::BtStatus>(
            "requestPairingConfirmation", [callback](const PhoneAdapterInterface::BtStatus& status) {
                OSW_debugOut(0, "RdpDispatcherVexo55::%s() confirmPairing[%s]", "requestPairingConfirmation",
                             bt::btStatusToString(status));
                callback(status);
            }));
}

// An active legacy timer decides the path. With it, the command delivers the PIN for the detour
// and triggers the reconnection; without it, the command confirms the pending request directly.
void RdpDispatcherVexo55::onRdpCmdEventRemotelyAuthorize(const util::ParcelCollection& parcels) {
    if (!phoneCommandAllowed(__func__)) {
        return;
    }
    const auto& auth = parcels.get<RdpAuthData>("RdpAuthData");
    if (m_legacyPairingTimer.isActive()) {
        m_legacyPairingTimer.stop();
        LOG("legacy pairing in progress: awaiting[%s] received[%s]pin[%s]",
            m_legacyPairingAddress.toString().c_str(), auth.bdAddr.toString().c_str(), kMasked);
        // Another address ends the waiting pairing altogether instead of leaving it open for a
        // second try. The command is answered with an error first, then the failure reports
        // follow.
        if (auth.bdAddr != m_legacyPairingAddress) {
            LOG("legacy pairing bt address mismatched - pairing failed");
            respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
            finishLegacyPairingWithFailure();
            return;
        }
        // Stored before the reconnection starts, because the phone's next pairing request fetches
        // the PIN from here in onPhServPairingEvent.
        m_legacyPairingPin = auth.passkey;
        // The connection manager answers success or pending for a started cycle.
        const util::Status status =
            m_connectionManager.startAutoConnect(kPhoneAndNad, m_legacyPairingAddress, false, true, true);
        if (status == util::Status::failed) {
            LOG("legacy pairing connection failed [%s]", util::toString(status));
            respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
            finishLegacyPairingWithFailure();
            return;
        }
        // This OK says that the reconnection has started, not that the pairing has succeeded.
        respondent().sendInstantRespOk();
        return;
    }
    if (!m_pairingPending) {
        LOG("authorization not in progress - command not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrNotAllowed);
        return;
    }
    LOG("addr[%s] authtype[%d] passkey[%s]", auth.bdAddr.toString().c_str(), static_cast<int>(auth.autType),
        kMasked);
    requestPairingConfirmation(auth.bdAddr, toAuthenticationType(auth.autType), true, auth.passkey,
                               [this](unsigned long status) {
                                   // Only BT_STATUS_PENDING counts as accepted. Any other status
                                   // is reported to the head unit as a missing key, without an OK.
                                   if (status == BT_STATUS_PENDING) {
                                       respondent().sendInstantRespOk();
                                   } else {
                                       respondent().sendUnsolicitedRespRemotelyConnectKeyMissing();
                                   }
                               });
}

// Common end of a failed detour, reached on timeout, on a wrong address, on a failed reconnection
// and on AT+RBRK.
void RdpDispatcherVexo55::finishLegacyPairingWithFailure() {
    LOG("");
    // Copied before the reset, since the copy decides below whether there is a failure to report.
    // State is cleared first in any case, so a second call finds a zero address and sends nothing.
    const bt::BtAddress address = m_legacyPairingAddress;
    m_legacyPairingAddress = bt::BtAddress();
    m_legacyPairingPin.clear();
    m_legacyPairingTimer.stop();
    m_pairingPending = false;
    if (address.isZero()) {
        LOG("no active");
        return;
    }
    respondent().sendUnsolicitedRespRemotelyConnectKeyMissing();
    respondent().sendUnsolicitedRespRemotelyConnectFailed();
}

// Unpairs a device, but a connection to that device has to end first. If the disconnection takes
// time, the command is answered OK now and m_deauthorizationPending records that the unpairing is
// still owed.
void RdpDispatcherVexo55::onRdpCmdEventRemotelyDeauthorize(const util::ParcelCollection& parcels) {
    if (!phoneCommandAllowed(__func__)) {
        return;
    }
    const auto address = parcels.get<bt::BtAddress>("BtAddress");
    LOG("addr[%s]", address.toString().c_str());
    if (address.isTarnPoolAddress()) {
        LOG("NAD device can not be de-authorized");
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
        return;
    }
    if (m_search.running()) {
        LOG("inquiry in progress - not allowed");
        respondent().sendInstantRespRerr(RdpRespondent::rerrNotAllowed);
        return;
    }
    util::ConnectionState state = m_connectionManager.getDeviceConnectionState();
    // Only the connection manager's current device can have a link in the way. For another address
    // the branches below are skipped and the unpairing starts at once.
    const bool current = m_connectionManager.getDeviceAddress() == address;
    if (current &&
        (state == util::ConnectionState::connecting || state == util::ConnectionState::disconnecting)) {
        if (m_connectionManager.isAutoConnectActive()) {
            LOG("auto-connect active - stop it [%s]", util::toString(m_connectionManager.stopAutoConnect()));
            // Stopping may have ended the connection attempt already.
            state = m_connectionManager.getDeviceConnectionState();
        }
        // A disconnection is already running, so none is requested; only the pending mark and the
        // OK are needed.
        if (state == util::ConnectionState::disconnecting) {
            LOG("disconnecting with device - execute de-authorization after disconnection");
            m_deauthorizationPending = true;
            respondent().sendInstantRespOk();
            return;
        }
        if (state == util::ConnectionState::connecting) {
            LOG("connecting to device - force disconnect");
            // If the disconnection ended at once, this returns false and control drops through to
            // the unpairing below.
            if (deferDeauthorization(m_connectionManager.disconnectDevice(true),
                                     "connecting to device - execute de-authorization after disconnection")) {
                return;
            }
        }
    } else if (current && state == util::ConnectionState::connected) {
        if (deferDeauthorization(m_connectionManager.disconnectDevice(false),
                                 "connected to device - execute de-authorization after disconnection")) {
            return;
        }
    }
    LOG("pending");
    // The command is still unanswered here. The immediate variant makes onUnpaired send the reply
    // once the result is in.
    unpairDevice(address, UnpairVariant::immediate);
}

// After a disconnection started for a de-authorization: true when the command is answered here.
// A disconnection that ended at once leaves the unpairing to the caller.
bool RdpDispatcherVexo55::deferDeauthorization(util::Status disconnection, const char* line) {
    if (disconnection == util::Status::success) {
        return false;
    }
    // Any status besides success and pending, inProgress included, counts as a refusal: the head
    // unit gets an error and no unpairing is marked.
    if (disconnection != util::Status::pending) {
        respondent().sendInstantRespRerr(RdpRespondent::rerrOther);
        return true;
    }
    m_deauthorizationPending = true;
    LOG("%s", line);
    respondent().sendInstantRespOk();
    return true;
}

void RdpDispatcherVexo55::unpairDevice(const bt::BtAddress& address, UnpairVariant variant) {
    // The result comes back after this method has returned, so address and variant are captured by
    // value.
    m_phoneAdapter.proxy()->unpairDevice(
        address, reply<PhoneAdapterInterface::BtStatus>(
                     "unpairDevice", [this, address, variant](const PhoneAdapterInterface::BtStatus& status) {
                         onUnpaired(address, variant, status);
                     }));
}

// A de-authorization the head unit waits for is answered whatever the status.
void RdpDispatcherVexo55::onUnpaired(const bt::BtAddress& address, UnpairVariant variant,
                                     unsigned long status) {
    LOG("unpairDevice[%s]", bt::btStatusToString(status));
    // After a failed connection no command is waiting, so no status is turned into a reply for
    // that variant.
    const bool answer = variant != UnpairVariant::afterFailedConnection;
    if (status != BT_STATUS_SUCCESS) {
        if (answer && status == BT_STATUS_FAILED) {
            respondent().sendInstantRespRerr(RdpRespondent::rerrDeviceNotFound);
        } else if (answer && status == BT_STATUS_IN_USE) {
            respondent().sendInstantRespRerr(RdpRespondent::rerrNotAllowed);
        } else if (variant == UnpairVariant::immediate) {
            // Remaining statuses get a plain ERROR only when the command is still open. A
            // postponed de-authorization had its OK when it was put off.
            respondent().sendInstantRespError();
        }
        // Auto-connect gets its chance after a failed unpairing as well.
        deauthorizationAutoConnectCheck();
        return;
    }
    (void)m_connectionManager.removeAutoConnectDevice(address);
    // Sent before the SIM data is deleted, so the OK covers the unpairing alone.
    if (variant == UnpairVariant::immediate) {
        respondent().sendInstantRespOk();
    }
    if (allowed(kNadBit)) {
        LOG("remove SIM data linked with btaddr[%s]", address.toString().c_str());
        // The auto-connect check waits for the deletion to finish and then runs whatever its
        // status.
        requestSimDataDeletion(true, address.toString(),
                               [this](util::Status) { deauthorizationAutoConnectCheck(); });
    } else if (variant == UnpairVariant::immediate) {
        deauthorizationAutoConnectCheck();
    }
}

void RdpDispatcherVexo55::deauthorizationAutoConnectCheck() {
    // Auto-connect restarts only if three things hold together: no cycle is active, nothing is
    // connected or changing state, and no system event is set.
    if (!m_connectionManager.isAutoConnectActive() &&
        m_connectionManager.getDeviceConnectionState() == util::ConnectionState::disconnected &&
        !m_systemEvents.isAnySet()) {
        (void)m_connectionManager.startAutoConnect(m_allowedModes, bt::BtAddress(), false, false, false);
    } else {
        LOG("de-authorization finished - auto-connect not allowed");
    }
}

void RdpDispatcherVexo55::onRdpCmdEventRemotelyActivateExternalAuth(const util::ParcelCollection&) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    if (!allowed(kPhoneBit)) {
        LOG("not allowed - NAD only");
        respondent().sendInstantRespError();
        return;
    }
    // Remembers whether an activation was already waiting. If so, and no disconnection has to be
    // awaited now, the accessibility request is skipped and only the OK is sent.
    const bool alreadyPending = m_externalAuthPending;
    (void)m_connectionManager.stopAutoConnect();
    // Auto-connect has been stopped just before, so that it does not open a new connection while
    // this one is being closed.
    if (m_connectionManager.getDeviceConnectionState() != util::ConnectionState::disconnected) {
        const util::Status status = m_connectionManager.disconnectDevice(true);
        // The link is still closing, so the accessibility change is put off and the flag marks it
        // as owed. With any other status the code goes on and requests the change now.
        if (status == util::Status::pending || status == util::Status::inProgress) {
            m_externalAuthPending = true;
            LOG("wait for disconnection first");
            respondent().sendInstantRespOk();
            return;
        }
    }
    if (!alreadyPending) {
        LOG("pending");
        m_phoneAdapter.proxy()->setDeviceAccessibility(
            bt::AccessibilityMode::SingleAccessible,
            reply<PhoneAdapterInterface::BtStatus>(
                "onRdpCmdEventRemotelyActivateExternalAuth",
                [](const PhoneAdapterInterface::BtStatus& status) {
                    OSW_debugOut(0,
                                 "RdpDispatcherVexo55::%s() "
                                 "setDeviceAccessibility[%s]",
                                 "onRdpCmdEventRemotelyActivateExternalAuth", bt::btStatusToString(status));
                }));
    }
    // Sent without waiting for the accessibility result, which is only logged.
    respondent().sendInstantRespOk();
}

// Looks for something to cancel in a fixed order: a running inquiry first, then auto-connect, a
// legacy pairing, a pending authorization and the connection. An inquiry ends the search for more;
// stopping auto-connect does not, and the steps after it still run.
void RdpDispatcherVexo55::onRdpCmdEventCancelOperation(const util::ParcelCollection&) {
    if (!m_rdpInitialized) {
        LOG("RDP not initialized");
        return;
    }
    if (m_search.running()) {
        LOG("inquiry canceling");
        // Keeps the tag of the search that was asked to stop, taken while that search is still the
        // running one.
        m_searchCancelAsked = m_search.tag();
        m_phoneAdapter.proxy()->cancelInquiry(reply<PhoneAdapterInterface::BtStatus>(
            "onRdpCmdEventCancelOperation", [](const PhoneAdapterInterface::BtStatus& status) {
                OSW_debugOut(0, "RdpDispatcherVexo55::%s() cancelInquiry[%s]", "onRdpCmdEventCancelOperation",
                             bt::btStatusToString(status));
            }));
        respondent().sendInstantRespOk();
        return;
    }
    if (m_connectionManager.isAutoConnectActive()) {
        LOG("auto-connect stopping [%s]", util::toString(m_connectionManager.stopAutoConnect()));
    } else if (m_connectionManager.getDeviceConnectionState() == util::ConnectionState::disconnected) {
        // During the detour the phone is disconnected, so a legacy pairing waiting for its PIN is
        // found in this state. OK answers the command before the failure reports go out.
        if (m_legacyPairingTimer.isActive()) {
            LOG("legacy pairing active - terminate pairing");
            respondent().sendInstantRespOk();
            finishLegacyPairingWithFailure();
        } else {
            LOG("no operation to cancel");
            respondent().sendInstantRespRerr(RdpRespondent::rerrNothingToCancel);
        }
        return;
    }
    if (m_pairingPending) {
        LOG("authorization canceling");
        m_phoneAdapter.proxy()->cancelPairing(
            m_connectionManager.getDeviceAddress(),
            reply<PhoneAdapterInterface::BtStatus>(
                "onRdpCmdEventCancelOperation", [](const PhoneAdapterInterface::BtStatus& status) {
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() cancelPairing[%s]",
                                 "onRdpCmdEventCancelOperation", bt::btStatusToString(status));
                }));
    }
    LOG("connection canceling [%s]", util::toString(m_connectionManager.disconnectDevice(true)));
    if (m_systemEvents.isSet(SysEventId::huConnectionRequest)) {
        // The awaited address is copied before the event is cleared, because the comparison
        // further down still needs it.
        const bt::BtAddress awaited = m_systemEvents.huConnectionDevice();
        LOG("awaiting connection [%s] removed", awaited.toString().c_str());
        m_systemEvents.clear(SysEventId::huConnectionRequest);
        respondent().sendInstantRespOk();
        // The awaited device differs from the current one, so its connection had not begun and the
        // disconnection above does not concern it. The failure is therefore reported here.
        if (m_connectionManager.getDeviceAddress() != awaited) {
            LOG("awaiting hu conn cancelled before execution");
            respondent().sendUnsolicitedRespRemotelyConnectFailed();
        }
        return;
    }
    respondent().sendInstantRespOk();
}
