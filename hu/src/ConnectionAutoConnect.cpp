// Auto-connect: the devices of the persisted list tried one after the other, pass after pass
// at most once a second, until one connects, the run is stopped or the list is empty.
#include "debug/OSW_debug.h"
#include "hu/src/ConnectionManagerVexo55.h"

namespace {

using util::ConnectionMode;
using util::ConnectionState;

// The least time between the starts of two passes, and the delay when a pass has to be postponed.
constexpr int kCycleSeconds = 1;
constexpr const char* kSimCardName = "SIM Card";
constexpr const char* kAnySimId = "000000";

// The list entry for the local SIM. It is built from a constant id, so it stays the same whichever
// SIM is present; connectLocalSim uses the real id.
bt::BtAddress simCardAddress() {
    bt::BtAddress address;
    address.setFromSimId(kAnySimId);
    return address;
}

bool has(ConnectionMode modes, ConnectionMode bit) {
    return (static_cast<unsigned>(modes) & static_cast<unsigned>(bit)) != 0;
}

}  // namespace

// Starts a run on m_tmpAutoConnectList, a working copy, so that a preferred device moved to its
// top leaves the saved order alone. Fails without starting when no mode is given, a single-device
// run has no address, a run is already active or a device is not disconnected.
util::Status ConnectionManagerVexo55::startAutoConnect(ConnectionMode modes, const bt::BtAddress& address,
                                                       bool singleDevice, bool notifyTopDeviceFailure,
                                                       bool allowPairingToTopDevice) {
    util::Status result = util::Status::failed;
    // Done before the checks below, so the SIM entry is added and saved even when the run is then
    // refused.
    if (has(modes, ConnectionMode::nad) && !m_autoConnectList.isNadDeviceOnList()) {
        OSW_debugOut(0, "ConnMngVexo55::%s() add nad device to autoconnect list", __func__);
        if (m_autoConnectList.moveToTop(simCardAddress(), kSimCardName)) {
            (void)saveAutoConnectList();
        }
    }
    if (singleDevice && address.isZero()) {
        OSW_debugOut(0, "ConnMngVexo55::%s() bt address required for single device connection mode",
                     __func__);
    } else if (static_cast<unsigned>(modes) == 0) {
        OSW_debugOut(0, "ConnMngVexo55::%s() allowedModes set as none", __func__);
    } else {
        OSW_debugOut(0, "ConnMngVexo55::%s() m_isAutoConnActive[%d] m_devConnState[%s]", __func__,
                     m_isAutoConnActive, util::toString(m_devConnState));
        if (!m_isAutoConnActive && m_devConnState == ConnectionState::disconnected) {
            // The run's whole state is set before processAutoConnection, which reads it and may
            // already end the run.
            m_autoConnDeactivationPending = false;
            m_autoConnMode = modes;
            m_isAutoConnActive = true;
            m_notifyTopDeviceFailure = notifyTopDeviceFailure;
            m_allowPairingToTopDevice = allowPairingToTopDevice;
            m_tmpAutoConnectList.clear();
            if (singleDevice) {
                m_tmpAutoConnectList.moveToTop(address, "");
                OSW_debugOut(0, "ConnMngVexo55::%s() single connection to device[%s]", __func__,
                             address.toString().c_str());
            } else {
                m_autoConnectList.clone(m_tmpAutoConnectList);
                // The given address only leads this run; the other devices follow in their saved
                // order.
                if (!address.isZero()) {
                    m_tmpAutoConnectList.moveToTop(address, "");
                    OSW_debugOut(0, "ConnMngVexo55::%s() top device[%s]", __func__,
                                 address.toString().c_str());
                }
            }
            OSW_debugOut(0, "ConnMngVexo55::%s() list[%s]", __func__,
                         m_tmpAutoConnectList.toString().c_str());
            (void)processAutoConnection(true);
            // Success means that the run was started, even if its first pass was postponed or
            // found nothing to connect.
            result = util::Status::success;
        }
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%s] allow modes[%s] top device[%s] single device[%d]", __func__,
                 util::toString(result), util::toString(modes), address.toString().c_str(), singleDevice);
    return result;
}

// Ends the run at once, or returns pending when a connection is in progress and disconnectDevice
// does not report success. The run then stays active until onAutoConnectAttemptFailed sees the
// pending flag, ends it and emits the deactivation. Without an active run the result is failed.
util::Status ConnectionManagerVexo55::stopAutoConnect() {
    util::Status result = util::Status::failed;
    if (m_isAutoConnActive) {
        if (m_devConnState == ConnectionState::connecting ||
            m_devConnState == ConnectionState::disconnecting) {
            if (disconnectDevice(true) != util::Status::success) {
                m_autoConnDeactivationPending = true;
                result = util::Status::pending;
            }
        }
        if (result != util::Status::pending) {
            endAutoConnectRun();
            result = util::Status::success;
        }
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%s]", __func__, util::toString(result));
    return result;
}

void ConnectionManagerVexo55::endAutoConnectRun() {
    m_isAutoConnActive = false;
    m_autoConnDeactivationPending = false;
    // Cleared before the timer is stopped, so that a timer callback from here on starts no new
    // pass.
    m_autoConnWaitForCycle = false;
    m_autoConnTimer.stop();
}

// Called at the start of a pass, so the time spent on connecting counts towards the cycle: after a
// pass of 0.3 s the next waits about 0.7 s, after one of 2 s it starts at once.
void ConnectionManagerVexo55::restartAutoConnectCycle() {
    m_autoConnWaitForCycle = false;
    m_autoConnTimer.start(kCycleSeconds, [this](bool expired) { onAutoConnectTimer(expired); });
}

// Tries one device: the top one when firstPass is set, otherwise the one after the cursor. A
// device that can't be tried makes the method call itself for the next, until an attempt is
// pending, the pass is through or the list is empty. Pending means that the run is still active,
// failed that it is over or was postponed.
util::Status ConnectionManagerVexo55::processAutoConnection(bool firstPass) {
    bool busy = m_devConnState != ConnectionState::disconnected;
    if (busy) {
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect - wait for device disconnection", __func__);
    }
    if (m_localSimPresence == nad::SimPresence::yes) {
        // A SIM is present but its id has not come yet. An id of one character marks that waiting
        // for it timed out, and the run goes on without the SIM.
        if (m_localSimId.empty()) {
            OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect - wait for local SIM id", __func__);
            busy = true;
        } else if (m_localSimId.size() == 1) {
            OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect - SIM id timeout", __func__);
        }
    }
    if (busy) {
        m_autoConnWaitForCycle = false;
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect - postponed %us", __func__, kCycleSeconds);
        m_autoConnTimer.start(kCycleSeconds, [this](bool expired) { onAutoConnectTimer(expired); });
        return util::Status::failed;
    }
    // Denied devices are removed during a run, so the list can become empty after a start with
    // entries.
    if (m_tmpAutoConnectList.size() == 0) {
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, list empty - stop", __func__);
        m_isAutoConnActive = false;
        return util::Status::failed;
    }
    AutoConnectList::Device* device = nullptr;
    if (firstPass) {
        device = m_tmpAutoConnectList.getTopDevice();
        restartAutoConnectCycle();
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect - timer restarted %us", __func__, kCycleSeconds);
    } else {
        device = m_tmpAutoConnectList.getNextDevice();
        if (!device) {
            // The pass is through before its second is over; onAutoConnectTimer starts the next
            // one, as the flag set here tells it to.
            if (m_autoConnTimer.waitForExpiration()) {
                m_autoConnWaitForCycle = true;
                OSW_debugOut(0,
                             "ConnMngVexo55::%s() auto-connect, all devices processed - wait for next cycle",
                             __func__);
                return m_isAutoConnActive ? util::Status::pending : util::Status::failed;
            }
            // The pass took longer than the cycle, so the next begins from the top without a wait.
            // firstPass is still false here, so the top device gets a single try this time.
            device = m_tmpAutoConnectList.getTopDevice();
            if (!device) {
                OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, list empty - stop", __func__);
                m_isAutoConnActive = false;
                return util::Status::failed;
            }
            restartAutoConnectCycle();
            OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, timer already expired - new cycle delay [%d]",
                         __func__, kCycleSeconds);
        }
    }
    // A copy, so that nothing below depends on the list entry staying in place.
    const bt::BtAddress address = device->address;
    OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, device[%s] to connect", __func__,
                 address.toString().c_str());
    // Such an address stands for the local SIM and not for a phone.
    if (address.isTarnPoolAddress()) {
        connectAutoConnectSim(firstPass);
    } else if (!has(m_allowedModes, ConnectionMode::phone) || !has(m_autoConnMode, ConnectionMode::phone)) {
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, phone connection not allowed - try next device",
                     __func__);
        (void)processAutoConnection(false);
    } else {
        m_connCounter = 0;
        // Read by onAutoConnectAttemptFailed: three attempts for the top device of a first pass,
        // one for the others.
        m_connTries = firstPass ? 3 : 1;
        // Pending means that the attempt is under way and a later event carries the run on; any
        // other result has to move on from here.
        if (connectDeviceByAddress(address) != util::Status::pending) {
            OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, connection not possible - try next device",
                         __func__);
            (void)processAutoConnection(false);
        }
    }
    // Read again because the nested calls above may have ended the run.
    return m_isAutoConnActive ? util::Status::pending : util::Status::failed;
}

// Connects the SIM itself only if no phone is linked with it. The question to the phone side is
// asynchronous, so the method can return before it is decided whether the SIM is tried or skipped.
void ConnectionManagerVexo55::connectAutoConnectSim(bool firstPass) {
    if (!has(m_allowedModes, ConnectionMode::nad) || !has(m_autoConnMode, ConnectionMode::nad)) {
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, nad connection not allowed - try next device",
                     "processAutoConnection");
        (void)processAutoConnection(false);
        return;
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, connection to local SIM", "processAutoConnection");
    // Covers both the empty id and the one-character timeout mark.
    if (m_localSimId.size() < 2) {
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, SIM id unknown - try next device",
                     "processAutoConnection");
        (void)processAutoConnection(false);
        return;
    }
    if (!has(m_allowedModes, ConnectionMode::phone)) {
        // No phone can hold this SIM: connect it directly.
        connectLocalSim(firstPass);
        return;
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, checking if SIM is linked with phone",
                 "processAutoConnection");
    requestPhoneLinkedWithSimId(m_localSimId, [this, firstPass](const bt::BtAddress& phone) {
        // The run can be stopped while the answer is on its way, and a late answer must not
        // connect anything.
        if (!m_isAutoConnActive) {
            OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, deactivated - do nothing", "operator()");
        } else if (phone.isZero()) {
            OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, no linkage between SIM and phone",
                         "operator()");
            connectLocalSim(firstPass);
        } else {
            // The SIM is left to its phone, which gets its own turn if it is on the list.
            OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, SIM linked with phone[%s] - try next device",
                         "operator()", phone.toString().c_str());
            (void)processAutoConnection(false);
        }
    });
}

void ConnectionManagerVexo55::connectLocalSim(bool firstPass) {
    m_connTries = firstPass ? 3 : 1;
    m_connCounter = 0;
    bt::BtAddress sim;
    // The connection needs the id of the SIM present, not the constant one in the list entry.
    sim.setFromSimId(m_localSimId);
    if (connectDeviceByAddress(sim) != util::Status::pending) {
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect, connection not possible - try next device",
                     "processAutoConnection");
        (void)processAutoConnection(false);
    }
}

void ConnectionManagerVexo55::onAutoConnectTimer(bool expired) {
    OSW_debugOut(0, "ConnMngVexo55::%s() auto connect timer %s", __func__, expired ? "timeout" : "aborted");
    // An expiry while a device is still being tried does nothing here; processAutoConnection
    // notices at the end of the pass that the timer has run out. A stopped timer starts nothing
    // either.
    if (expired && m_autoConnWaitForCycle) {
        const util::Status result = processAutoConnection(true);
        OSW_debugOut(0, "ConnMngVexo55::%s() processAutoConnection[%s]", __func__, util::toString(result));
    }
}

void ConnectionManagerVexo55::requestPhoneLinkedWithSimId(
    const std::string& simId, std::function<void(const bt::BtAddress&)> receiver) {
    m_phoneAdapter.proxy()->findPhoneLinkedWithSimId(
        simId, reply<bt::BtAddress>("findPhoneLinkedWithSimId", std::move(receiver)));
}

AutoConnectList::Device ConnectionManagerVexo55::getAutoConnectTopDevice() {
    const AutoConnectList::Device* top = m_autoConnectList.getTopDevice();
    // Returned by value, so the caller holds no pointer into the list; an empty list gives a
    // default Device.
    return top ? *top : AutoConnectList::Device();
}

bool ConnectionManagerVexo55::synchronizeAutoConnectDeviceList(const std::vector<bt::BtAddress>& paired) {
    // The saved list is not synchronized during a run. After a change the caller has to save it,
    // as this method does not.
    if (m_isAutoConnActive) {
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect active - synchronization not allowed", __func__);
        return false;
    }
    return m_autoConnectList.synchronizeDeviceList(paired);
}

bool ConnectionManagerVexo55::isDevOnTopTmpAutoconnectList(const bt::BtAddress& address) const {
    return m_tmpAutoConnectList.isTopDev(address);
}

// Changes the list in memory only; saving it is left to the caller.
void ConnectionManagerVexo55::moveDeviceToTop(const bt::BtAddress& address) {
    const bool moved = m_autoConnectList.moveToTop(address, "");
    OSW_debugOut(0, "ConnMngVexo55::%s() autoConn list - moveToTop[%d] addr[%s]", __func__, moved,
                 address.toString().c_str());
}

void ConnectionManagerVexo55::moveSimDevOnTop() {
    const bt::BtAddress address = simCardAddress();
    const bool moved = m_autoConnectList.moveToTop(address, kSimCardName);
    OSW_debugOut(0, "ConnMngVexo55::%s() autoConn list - moveToTop[%d] addr[%s]", __func__, moved,
                 address.toString().c_str());
}

// Carries out the mark set by onAutoConnectPairing once the attempt with the device is over.
void ConnectionManagerVexo55::removeDeniedDevice() {
    if (m_tmpAutoConnectList.isDenied(m_devAddress)) {
        OSW_debugOut(0, "ConnMngVexo55::%s() remove denied device [%s]", __func__,
                     m_devAddress.toString().c_str());
        m_tmpAutoConnectList.removeDevice(m_devAddress);
        // A device given only for this run need not be on the saved list, so the file is written
        // only when an entry was really removed.
        if (m_autoConnectList.removeDevice(m_devAddress)) {
            (void)saveAutoConnectList();
        }
    }
}

// Tells the upper layer of a failure only where it expects one: once per run if the start asked
// for it, or if it had already been told of a hands-free connection. Returns whether a
// notification went out, so that the caller does not send a second.
bool ConnectionManagerVexo55::reportAutoConnectFailure(util::Status status, uint8_t errCode) {
    if (m_notifyTopDeviceFailure) {
        // One notification only, so later failures of the same run stay silent unless the
        // hands-free case applies.
        m_notifyTopDeviceFailure = false;
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect - top list device connection failed notification",
                     __func__);
    } else if (m_hfConnectedNotified) {
        OSW_debugOut(0, "ConnMngVexo55::%s() HF connected notification sent - inform upper layer", __func__);
    } else {
        return false;
    }
    emitDeviceConnected(status, true, m_devAddress, getConnectedServices(), RdpParam::noHandsFree, errCode);
    return true;
}

void ConnectionManagerVexo55::onAutoConnectAttemptFailed(util::Status status, uint8_t errCode, bool retry,
                                                         const char* retryLine) {
    // Comes first because m_devAddress still names the device that failed; the next attempt may
    // change it.
    removeDeniedDevice();
    // The stop that returned pending is completed here: the run is ended first, then the failure
    // and the deactivation are emitted, and no further device is tried.
    if (m_autoConnDeactivationPending) {
        endAutoConnectRun();
        // Whoever was told that the phone is connecting must hear that it failed, unless the
        // report before has said so.
        if (!reportAutoConnectFailure(status, errCode) && m_aclConnectingNotified) {
            m_aclConnectingNotified = false;
            OSW_debugOut(0, "ConnMngVexo55::%s() Ph connecting (ACL) notification sent - inform upper layer",
                         __func__);
            emitDeviceConnected(status, true, m_devAddress, getConnectedServices(), RdpParam::noHandsFree,
                                errCode);
        }
        emitAutoConnectDeactivated();
        return;
    }
    if (retry) {
        // Counts failed attempts: with three tries the counter goes to 1 and 2, each giving
        // another attempt, and at 3 the device is given up. With one try it is given up at once.
        ++m_connCounter;
        if (m_connCounter < m_connTries) {
            OSW_debugOut(0, "ConnMngVexo55::%s() connection: counter[%d], tries[%d]", __func__, m_connCounter,
                         m_connTries);
            OSW_debugOut(0, retryLine, __func__);
            // While a retry is under way nothing is reported; only giving up the device is.
            if (connectDeviceByAddress(m_devAddress) == util::Status::pending) {
                return;
            }
        }
    }
    (void)reportAutoConnectFailure(status, errCode);
    // A run that is no longer active is not taken up again.
    if (m_isAutoConnActive) {
        (void)processAutoConnection(false);
    } else {
        OSW_debugOut(0, "ConnMngVexo55::%s() auto-connect disabled - no further processing", __func__);
    }
}

void ConnectionManagerVexo55::onAutoConnectDeviceEnded() {
    // Handled like a failed attempt without retries: a denied device is dropped, the failure
    // reported if expected, and the next device tried.
    removeDeniedDevice();
    (void)reportAutoConnectFailure(util::Status::failed, 0);
    (void)processAutoConnection(false);
}

// Cancels pairing requests that come during a run, except one from the run's top device when the
// start allowed it.
void ConnectionManagerVexo55::onAutoConnectPairing(const bt::PairingReqEvent& event) {
    const auto& parcels = event.getParcels();
    if (!parcels.contains("btaddr")) {
        return;
    }
    const bt::BtAddress address = parcels.get<bt::BtAddress>("btaddr");
    if (m_allowPairingToTopDevice) {
        const bool top = m_tmpAutoConnectList.isTopDev(address);
        OSW_debugOut(0, "ConnMngVexo55::%s() Is dev [%s] on top [%d]", __func__, address.toString().c_str(),
                     top);
        if (top) {
            OSW_debugOut(0, "ConnMngVexo55::%s() Pairing to top device in auto-connect allowed", __func__);
            // Returning without a cancel lets the pairing go on.
            return;
        }
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() Pairing not allowed - auto-connect active", __func__);
    m_phoneAdapter.proxy()->cancelPairing(
        address, reply<unsigned long>("cancelPairing", [](const unsigned long& s) {
            OSW_debugOut(1, "ConnMngVexo55::%s() cancelPairing[%s]", "operator()", bt::btStatusToString(s));
        }));
    // Only the device being connected is marked. It stays on the list until its attempt has ended,
    // when removeDeniedDevice takes it off both lists.
    if (m_isAutoConnActive && address == m_devAddress) {
        m_tmpAutoConnectList.setDenied(address);
        OSW_debugOut(0, "ConnMngVexo55::%s() wait for disconnection result", __func__);
    }
}
