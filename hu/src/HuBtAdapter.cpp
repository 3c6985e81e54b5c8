/*
 * Brings up the Bluetooth stack, decides which kind of device may pair, and tracks how links to
 * the paired devices end. One pairing window is shared by both kinds, head unit and headset:
 * m_pairingDevice says whose it is and m_pairingTimer how long it lasts. Stack events enter
 * through onGlobalEvent, which posts link losses and pairing results to the io service; pairing
 * requests and connection events pass through emit, which acts on them before handing them to the
 * listeners. A second timer together with m_huDiscCallback follows a single awaited head-unit
 * disconnection. The one instance has to be constructed before get() is called.
 */
#include "hu/src/HuBtAdapter.h"

#include <asio/post.hpp>
#include <stdexcept>
#include <vector>

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"
#include "util/TimeScale.h"
#include "util/event/ParcelCollection.h"

namespace hu {

namespace {

using Clock = std::chrono::steady_clock;
using bt::RemoteDeviceType;

// "QX APD" and the byte 7: the name the head unit shows.
const std::string kLocalName = std::string("QX APD") + '\x07';
// The two waits run one after the other: 10 seconds for the head unit to go by itself, then 5 more
// once the link is being forced down, so a waiter gets its answer after about 15 seconds at the
// latest, before util::scaled is applied.
constexpr std::chrono::seconds kHuDiscWait(10);
constexpr std::chrono::seconds kHuForceDiscWait(5);
// Reason code handed to forceDisconnectDevice; in the HCI error codes 0x13 means that the remote
// user ended the connection.
constexpr uint8_t kRemoteUserTerminated = 0x13;

// Values sent to the diagnostic proxy. A request reports 0 first and then 2 if it is turned down;
// 1 follows only when the stack has completed the pairing with a headset.
enum BthPairingStatus : uint8_t { bthPairingRequested = 0, bthPaired = 1, bthPairingRefused = 2 };

// Gives the six address bytes in the inverted order used for the "btAddress" parcel. The address
// is taken by value because invert() changes the object in place and the caller still needs its
// own unchanged.
std::vector<uint8_t> invertedBytes(bt::BtAddress address) {
    address.invert();
    const BD_ADDR raw = address.toBdAddr();
    return std::vector<uint8_t>(raw.addr, raw.addr + 6);
}

const char* roleName(uint8_t role) {
    switch (role) {
        case 0:
            return "MASTER";
        case 1:
            return "SLAVE";
        default:
            return "OTHER";
    }
}

}  // namespace

// Both timers start with an expiry of now, so isPairingTimerActive and isHuDiscTimerActive answer
// false until a window or a wait is really started.
BtAdapter::BtAdapter(const std::string& dbLocation, HandsetProxy& handset, DiagnosticProxy& diagnostic,
                     asio::io_service& io)
    : bt::BtAdapterBase(io),
      m_huDeviceDb(io, dbLocation),
      m_handsetProxy(handset),
      m_diagnostic(diagnostic),
      m_io(io),
      m_pairingTimer(io, Clock::now()),
      m_huDiscTimer(io, Clock::now()) {
    OSW_debugOut(1, "hu::BtAdapter::%s() ", "BtAdapter");
    // The check comes before the handset listener is set, so a rejected second instance does not
    // take the listener away from the first.
    if (m_instance != nullptr) {
        throw std::logic_error("BtAdapter is already instantiated");
    }
    m_instance = this;
    m_handsetProxy.setListener(this);
    m_localDeviceName = kLocalName;
    m_huDeviceDb.setDbFilePrefix("btdb_hu_");
}

// A disconnection still being waited for is dropped here without an answer: the callback is
// cleared, not called. The handset listener is removed first so that the proxy keeps no pointer to
// a destroyed adapter.
BtAdapter::~BtAdapter() {
    m_handsetProxy.setListener(nullptr);
    m_huDiscCallback = nullptr;
    m_pairingTimer.cancel();
    m_huDiscTimer.cancel();
}

// The instance must already exist and must be of this class; both conditions are asserted, since
// m_instance is held as a base type and has to be cast down.
BtAdapter& BtAdapter::get() {
    OSW_ASSERT(m_instance != nullptr);
    auto* adapter = dynamic_cast<BtAdapter*>(m_instance);
    OSW_ASSERT(adapter != nullptr);
    return *adapter;
}

// Can be called again: the stack is initialised once and remembered in m_blueSdkActive, while the
// settings below are applied on each call. The first setting that fails ends the activation with
// false but leaves the stack initialised, so a later call goes straight on to the settings.
bool BtAdapter::activateModule(bt::AccessibilityMode mode, unsigned int cod, bool fondTelefonie,
                               bool automaticPairing) {
    // Headset pairing needs both flags. With fondTelefonie true and automaticPairing false,
    // onBthPairingRequest refuses each request.
    m_bthPairingAllowed = fondTelefonie && automaticPairing;
    if (!m_blueSdkActive) {
        if (!initializeBlueSdk()) {
            OSW_ERROR("Blue SDK initialization failed");
            return false;
        }
        m_blueSdkActive = true;
    }
    if (!setSecurityMode(4)) {
        OSW_ERROR("Security mode change failed");
        return false;
    }
    if (!setAccessibleMode(mode)) {
        OSW_ERROR("Accessibility mode change failed");
        return false;
    }
    // The length includes the terminating zero: "QX APD" and the byte 7 make 7 characters, so 8 is
    // passed.
    if (ME_SetLocalDeviceName(reinterpret_cast<const uint8_t*>(m_localDeviceName.c_str()),
                              static_cast<uint8_t>(m_localDeviceName.size() + 1)) != BT_STATUS_SUCCESS) {
        OSW_ERROR("Set local device name failed");
        return false;
    }
    if (ME_SetConnectionRole(0) != BT_STATUS_SUCCESS) {
        OSW_ERROR("Set connection role failed");
        return false;
    }
    BtStatus s = ME_SetDefaultLinkPolicy(0x0F, 0x0F);
    OSW_debugOut(1, "hu::BtAdapter::%s() ME_SetDefaultLinkPolicy[%s]", __func__, bt::btStatusToString(s));
    if (s != BT_STATUS_SUCCESS) {
        OSW_ERROR("Set default link policy failed");
        return false;
    }
    s = ME_SetClassOfDevice(cod);
    OSW_debugOut(1, "hu::BtAdapter::%s() ME_SetClassOfDevice[%s]", __func__, bt::btStatusToString(s));
    if (s != BT_STATUS_SUCCESS) {
        OSW_ERROR("Set class of device failed");
        return false;
    }
    CMGR_SetAudioVoiceSettings(0x60);
    CMGR_SetAudioDefaultParms(2);
    OSW_debugOut(1, "hu::BtAdapter::%s() LocalSupportedFeatures[%02x%02x %02x%02x %02x%02x %02x%02x]",
                 __func__, ME_GetBtFeatures(0), ME_GetBtFeatures(1), ME_GetBtFeatures(2), ME_GetBtFeatures(3),
                 ME_GetBtFeatures(4), ME_GetBtFeatures(5), ME_GetBtFeatures(6), ME_GetBtFeatures(7));

    // The report starts as not paired and is turned to paired when a headset is found in the
    // database. If several are stored, the address of the last one is sent.
    util::ParcelCollection pairing;
    pairing.add<bool>("paired") = false;
    std::vector<HuDeviceDb::Device> devices;
    m_huDeviceDb.getDevices(devices);
    for (const auto& device : devices) {
        if (device.type() == RemoteDeviceType::headset) {
            pairing.get<std::vector<uint8_t>>("btAddress", true) = invertedBytes(device.record().bdAddr);
            pairing.get<bool>("paired", false) = true;
        }
    }
    m_diagnostic.updateBthfStatus(pairing);
    if (!fondTelefonie) {
        // Without telephony a stored headset must not stay paired. A failed removal is only logged
        // and does not make the activation fail.
        bool removed = removeBthDevice();
        OSW_debugOut(1, "hu::BtAdapter::%s() Fond Telefonie disabled - remove BTH pairing [%d]", __func__,
                     removed);
    }
    return true;
}

// Opens the window for a head unit and returns false if it can't. The stored head unit is deleted
// before the window opens, so once this returns true the old pairing is gone even if no new one
// follows. A repeated request while a head-unit window is open restarts its time.
bool BtAdapter::onHuPairingRequest() {
    // Both conditions count: the callback shows that somebody still waits for the old head unit to
    // go, the timer that the wait or the forced disconnection is still running. Deleting the
    // pairing now would interfere with that.
    if (isHuDiscTimerActive() || m_huDiscCallback) {
        OSW_debugOut(1, "hu::BtAdapter::%s() HU disconnection in progress", __func__);
        return false;
    }
    if (m_pairingDevice == RemoteDeviceType::headset) {
        OSW_debugOut(1, "hu::BtAdapter::%s() HU pairing not allowed", __func__);
        return false;
    }
    if (!removeHuDevice()) {
        OSW_debugOut(1, "hu::BtAdapter::%s() HU pairing not allowed - previous pairing removing problem",
                     __func__);
        return false;
    }
    startPairingTimer(huPairingSeconds);
    m_pairingDevice = RemoteDeviceType::headunit;
    OSW_debugOut(1, "hu::BtAdapter::%s() HU pairing started", __func__);
    return true;
}

// Each refusal is reported to diagnostics after the initial "requested" status, so a request does
// not stay without a result there. Any new early return has to send bthPairingRefused as well.
bool BtAdapter::onBthPairingRequest() {
    m_diagnostic.bthPairingStatus(bthPairingRequested);
    if (!m_bthPairingAllowed) {
        OSW_debugOut(1, "hu::BtAdapter::%s() BTH pairing not allowed - variant coding", __func__);
        m_diagnostic.bthPairingStatus(bthPairingRefused);
        return false;
    }
    if (m_pairingDevice == RemoteDeviceType::headunit) {
        OSW_debugOut(1, "hu::BtAdapter::%s() BTH pairing not allowed - HU pairing in progress", __func__);
        m_diagnostic.bthPairingStatus(bthPairingRefused);
        return false;
    }
    bt::BtAddress connected;
    if (isBthConnected(connected)) {
        OSW_debugOut(1, "hu::BtAdapter::%s() BTH is currently connected [%s] - disconnect", __func__,
                     connected.toString().c_str());
        // A connected headset can't be replaced at once. If the handler answers pending, the flag
        // makes onHeadsetConnectionEvent open the window when the disconnection arrives; this
        // request itself still ends as refused and returns false.
        if (m_bthDisconnectHandler && m_bthDisconnectHandler() == BT_STATUS_PENDING) {
            m_bthPairingAfterDisconnect = true;
        }
        m_diagnostic.bthPairingStatus(bthPairingRefused);
        return false;
    }
    if (!removeDevicesOfType(RemoteDeviceType::headset, true)) {
        OSW_debugOut(1, "hu::BtAdapter::%s() BTH pairing not allowed - previous pairing removing problem",
                     __func__);
        m_diagnostic.bthPairingStatus(bthPairingRefused);
        return false;
    }
    startPairingTimer(bthPairingSeconds);
    m_pairingDevice = RemoteDeviceType::headset;
    OSW_debugOut(1, "hu::BtAdapter::%s() BTH pairing started", __func__);
    // The handset needs the local address to find this side, so it is sent once the window is open
    // and a request from it would be accepted. If the address can't be read, nothing is sent and
    // the window stays open.
    sendLocalAddressToHandset();
    return true;
}

void BtAdapter::sendLocalAddressToHandset() {
    bt::BtAddress local;
    if (getLocalBdAddr(local)) {
        m_handsetProxy.sendBdAdress(local.toString());
    }
}

// Only waits; it does not ask for the disconnection itself. Pending means that the completion has
// been stored and gets true when the link goes, or false when forcing it fails or times out. With
// any other result the completion is not kept: failed if another wait is running, no connection if
// no stored head unit is connected.
BtStatus BtAdapter::waitForHuDisconnection(DisconnectCompletion completion) {
    BtStatus result = BT_STATUS_FAILED;
    if (m_huDiscCallback) {
        OSW_debugOut(1, "hu::BtAdapter::%s() not allowed - HU disconnection in progress", __func__);
    } else {
        result = BT_STATUS_NO_CONNECTION;
        std::vector<HuDeviceDb::Device> devices;
        m_huDeviceDb.getDevices(devices);
        for (const auto& device : devices) {
            bt::BtAddress address(device.record().bdAddr);
            if (device.type() == RemoteDeviceType::headunit && isDeviceConnected(address)) {
                // The address is remembered because onLinkDisconnect sees the link losses of all
                // devices and must answer the waiter only for this one.
                m_huDiscAddress = address;
                m_huDiscCallback = std::move(completion);
                startHuDiscTimer();
                result = BT_STATUS_PENDING;
                break;
            }
        }
    }
    OSW_debugOut(1, "hu::BtAdapter::%s() [%s]", __func__, bt::btStatusToString(result));
    return result;
}

bool BtAdapter::isHuConnected() {
    bool connected = false;
    std::vector<HuDeviceDb::Device> devices;
    m_huDeviceDb.getDevices(devices);
    for (const auto& device : devices) {
        if (device.type() == RemoteDeviceType::headunit && isDeviceConnected(device.record().bdAddr)) {
            connected = true;
        }
    }
    OSW_debugOut(1, "hu::BtAdapter::%s() [%d]", __func__, connected);
    return connected;
}

// The address is written only when the result is true; otherwise the caller's value is left as it
// was.
bool BtAdapter::isBthConnected(bt::BtAddress& address) {
    bool connected = false;
    std::vector<HuDeviceDb::Device> devices;
    m_huDeviceDb.getDevices(devices);
    for (const auto& device : devices) {
        if (device.type() == RemoteDeviceType::headset && isDeviceConnected(device.record().bdAddr)) {
            connected = true;
            address = device.record().bdAddr;
        }
    }
    OSW_debugOut(1, "hu::BtAdapter::%s() [%d]", __func__, connected);
    return connected;
}

// Tries every device of the type even after a failure, and returns true only if all deletions
// succeeded. With two devices of which the first can't be deleted, the second is still removed and
// the result is false. No device of the type counts as success, so a first pairing is not blocked.
bool BtAdapter::removeDevicesOfType(RemoteDeviceType type, bool logEach) {
    bool allRemoved = true;
    std::vector<HuDeviceDb::Device> devices;
    m_huDeviceDb.getDevices(devices);
    for (const auto& device : devices) {
        if (device.type() != type) {
            continue;
        }
        BtStatus s = m_huDeviceDb.deleteDevice(device.record().bdAddr, false);
        if (logEach) {
            OSW_debugOut(1, "hu::BtAdapter::%s() deleteDevice(bth)[%s]", "removeBthDevice",
                         bt::btStatusToString(s));
        }
        // The deletion is done in its own statement above; moved behind the && it would be skipped
        // after the first failure.
        allRemoved = allRemoved && s == BT_STATUS_SUCCESS;
    }
    return allRemoved;
}

bool BtAdapter::removeHuDevice() {
    return removeDevicesOfType(RemoteDeviceType::headunit, false);
}

bool BtAdapter::removeBthDevice() {
    return removeDevicesOfType(RemoteDeviceType::headset, false);
}

// Opens or restarts the window. Setting a new expiry aborts an earlier wait, whose handler then
// comes with an error and leaves m_pairingDevice alone. Clearing the failure flag lets the new
// window report its own failure.
void BtAdapter::startPairingTimer(unsigned short seconds) {
    m_bthFailureReported = false;
    m_pairingTimer.expires_after(util::scaled(std::chrono::seconds(seconds)));
    m_pairingTimer.async_wait(guarded([this](const asio::error_code& ec) { onPairingTimer(ec); }));
}

// Moving the expiry to now does two things: it aborts the pending wait and makes
// isPairingTimerActive false at once. A plain cancel() would leave the expiry in the future.
void BtAdapter::cancelPairingTimer() {
    m_pairingTimer.expires_at(Clock::now());
}

bool BtAdapter::isPairingTimerActive() const {
    return m_pairingTimer.expiry() > Clock::now();
}

void BtAdapter::startHuDiscTimer() {
    m_huDiscTimer.expires_after(util::scaled(kHuDiscWait));
    m_huDiscTimer.async_wait(guarded([this](const asio::error_code& ec) { onHuDiscTimer(ec); }));
}

void BtAdapter::cancelHuDiscTimer() {
    m_huDiscTimer.expires_at(Clock::now());
}

// Tells by the expiry, not by a pending handler, whether a wait is running. It covers the forced
// phase too, because the same timer is used again there.
bool BtAdapter::isHuDiscTimerActive() const {
    return m_huDiscTimer.expiry() > Clock::now();
}

void BtAdapter::updateBthConnectionStatus(bool connected) {
    util::ParcelCollection status;
    status.add<bool>("connected") = connected;
    m_diagnostic.updateBthfStatus(status);
}

// Runs when the window ends without a completed pairing. An error code means that the wait was
// aborted or restarted, and then the window state belongs to whoever did that.
void BtAdapter::onPairingTimer(const asio::error_code& ec) {
    if (ec) {
        OSW_debugOut(1, "hu::BtAdapter::%s() pairing timer aborted - value[%d], category_name[%s]", __func__,
                     ec.value(), ec.category().name());
        return;
    }
    OSW_debugOut(1, "hu::BtAdapter::%s() released locked pairing for [%s] after timeout", __func__,
                 bt::toString(m_pairingDevice));
    // Has to come before the reset below, because reportBthPairingFailed looks at m_pairingDevice
    // to see whether the window was a headset's.
    reportBthPairingFailed();
    m_pairingDevice = RemoteDeviceType::undefined;
}

// End of the first phase: the head unit did not go by itself, so the link is forced down and the
// same timer is started again for the second phase.
void BtAdapter::onHuDiscTimer(const asio::error_code& ec) {
    if (ec) {
        OSW_debugOut(1, "hu::BtAdapter::%s() hu disc timer aborted - value[%d], category_name[%s]", __func__,
                     ec.value(), ec.category().name());
        return;
    }
    OSW_debugOut(1, "hu::BtAdapter::%s() hu disc timer expired - execute force disc", __func__);
    // Armed before the link is forced down, so that the timer counts as active when the
    // disconnection arrives; onLinkDisconnect ignores it for the waiter otherwise.
    m_huDiscTimer.expires_after(util::scaled(kHuForceDiscWait));
    m_huDiscTimer.async_wait(guarded([this](const asio::error_code& e) { onHuForceDiscTimer(e); }));
    BtStatus s = forceDisconnectDevice(m_huDiscAddress, kRemoteUserTerminated);
    // Success and pending both mean that the link event is still to come, so the wait goes on. Any
    // other status ends it here, and the timer is cancelled first so that onHuForceDiscTimer does
    // not answer too.
    if (s != BT_STATUS_SUCCESS && s != BT_STATUS_PENDING) {
        cancelHuDiscTimer();
        OSW_debugOut(1, "hu::BtAdapter::%s() force disconnection failed", __func__);
        // The waiter learns that the head unit did not go.
        finishHuDisconnection(false);
    }
}

void BtAdapter::onHuForceDiscTimer(const asio::error_code& ec) {
    if (ec) {
        OSW_debugOut(1, "hu::BtAdapter::%s() hu disc timer aborted - value[%d], category_name[%s]",
                     "onHuDiscTimer", ec.value(), ec.category().name());
        return;
    }
    OSW_debugOut(1, "hu::BtAdapter::%s() hu force disc timer expired - disconnection failed",
                 "onHuDiscTimer");
    finishHuDisconnection(false);
}

// Answers the waiter at most once. The callback is moved out and the member cleared before the
// call, because a non-empty m_huDiscCallback means busy: the waiter may then start a new wait or a
// head-unit pairing from inside its completion. Callers make sure that the timer is no longer
// active by then.
void BtAdapter::finishHuDisconnection(bool disconnected) {
    DisconnectCompletion done = std::move(m_huDiscCallback);
    m_huDiscCallback = nullptr;
    if (done) {
        done(disconnected);
    }
}

void BtAdapter::onEvent(const util::Event& event) {
    OSW_debugOut(1, "hu::BtAdapter::%s() event id[%d]", __func__, event.getClassId());
    BtAdapterBase::onEvent(event);
}

// Events are acted on here before the listeners see them. The event comes in const, so a pairing
// request is cloned: decidePairing may add a parcel to it, and the listeners must get the changed
// copy.
void BtAdapter::emit(const util::Event& event) {
    OSW_debugOut(1, "hu::BtAdapter::%s() event id[%d]", __func__, event.getClassId());
    if (event.getClassId() == bt::PairingReqEvent::classId) {
        auto copy = event.clone();
        auto* request = dynamic_cast<bt::PairingReqEvent*>(copy.get());
        OSW_ASSERT(nullptr != request);
        decidePairing(*request);
        util::EventEmitter::emit(*copy);
        return;
    }
    if (event.getClassId() == bt::ConnectionEvent::classId) {
        const auto* connection = dynamic_cast<const bt::ConnectionEvent*>(&event);
        OSW_ASSERT(nullptr != connection);
        onHeadsetConnectionEvent(*connection);
    }
    util::EventEmitter::emit(event);
}

// Answers the device according to the open window and its owner. The window state is read once at
// the start, so all branches decide on the same value even if the time runs out meanwhile.
void BtAdapter::decidePairing(bt::PairingReqEvent& request) {
    OSW_debugOut(1, "hu::BtAdapter::%s() pairing event: %s", "emit", request.toString().c_str());
    auto& parcels = request.getParcels();
    const bt::BtAddress address = parcels.get<bt::BtAddress>("btaddr");
    const bool open = isPairingTimerActive();
    if (open && m_pairingDevice == RemoteDeviceType::headset) {
        m_bthFailureReported = false;  // the handset tries again: a new attempt
        // Remembered so that onPairingFailed can tell this attempt from a failure of another
        // device.
        m_bthAttempt = address;
    }
    switch (request.getEventId()) {
        case bt::PairingReqEvents::SspPairingReq: {
            const unsigned int number = parcels.get<unsigned int>("number");
            if (!open) {
                // The refusal is sent explicitly, since the device is waiting for an answer to its
                // request.
                OSW_debugOut(1, "hu::BtAdapter::%s() Pairing not allowed", "emit");
                userConfirm(address, false);
            } else if (m_pairingDevice == RemoteDeviceType::headset) {
                OSW_debugOut(1, "hu::BtAdapter::%s() Pairing with BTH - pass-code: %d", "emit", number);
                userConfirm(address, true);
                m_handsetProxy.sendBtPasscode(number);
            } else {
                OSW_debugOut(1, "hu::BtAdapter::%s() Pairing with HU - pass-code: %d", "emit", number);
                userConfirm(address, true);
                // Marks the request for the listeners, which get this copy from emit and can tell
                // by the parcel that it concerns the head unit.
                parcels.add<bool>("hupairing") = true;
            }
            break;
        }
        case bt::PairingReqEvents::LegacyPairingReq:
            if (!open) {
                OSW_debugOut(1, "hu::BtAdapter::%s() Pairing not allowed", "emit");
                userConfirm(address, false);
            } else if (m_pairingDevice == RemoteDeviceType::headset) {
                // The handset gets 0 here because this kind of request brings no number to show.
                // For a head-unit window nothing is answered at this point; the request just goes
                // on to the listeners.
                OSW_debugOut(1, "hu::BtAdapter::%s() legacy pairing with BTH - pin-code sent", "emit");
                enterPin(address, m_handsetPin);
                m_handsetProxy.sendBtPasscode(0);
            }
            break;
        default:
            OSW_ERROR("Pairing request unknown event");
            break;
    }
}

void BtAdapter::onHeadsetConnectionEvent(const bt::ConnectionEvent& event) {
    const auto& parcels = event.getParcels();
    // Events without a "devtype" parcel count as undefined and are ignored below, as are those of
    // head units.
    const auto type =
        parcels.contains("devtype") ? parcels.get<RemoteDeviceType>("devtype") : RemoteDeviceType::undefined;
    OSW_debugOut(1, "hu::BtAdapter::%s() conn event: %s, dev type: [%s]", "emit", event.toString().c_str(),
                 bt::toString(type));
    if (type != RemoteDeviceType::headset) {
        return;
    }
    const bool disconnected = event.getEventId() == bt::ConnectionEvents::Disconnected;
    // Second half of a pairing request that found the headset connected: the old pairing can be
    // deleted now that the link is gone, and the window opens only if that worked.
    if (m_bthPairingAfterDisconnect && disconnected) {
        const bool removed = removeDevicesOfType(RemoteDeviceType::headset, true);
        OSW_debugOut(1, "hu::BtAdapter::%s() BTH pairing requested - remove exist pairing[%d]", "emit",
                     removed);
        if (removed) {
            startPairingTimer(bthPairingSeconds);
            m_pairingDevice = RemoteDeviceType::headset;
            OSW_debugOut(1, "hu::BtAdapter::%s() BTH pairing started after disconnect, m_pairingDevice:%s",
                         "emit", bt::toString(m_pairingDevice));
            sendLocalAddressToHandset();
        }
    }
    // Cleared on any headset event, not just a disconnection. If the headset connects instead, the
    // postponed request lapses and does not open a window at some later disconnection.
    m_bthPairingAfterDisconnect = false;
    updateBthConnectionStatus(event.getEventId() == bt::ConnectionEvents::Connected);
}

// The base handles the event first. Work that touches the database or calls waiters is posted to
// the io service instead of being done inside the stack's callback; the address and codes are
// copied for it, so the posted handlers do not depend on the event or its device pointer.
void BtAdapter::onGlobalEvent(const ::BtEvent* event) {
    BtAdapterBase::onGlobalEvent(event);
    switch (event->eType) {
        case BTEVENT_LINK_CONNECT_IND:
            OSW_debugOut(1, "hu::BtAdapter::%s() BTEVENT_LINK_CONNECT_IND", __func__);
            break;
        case BTEVENT_LINK_DISCONNECT: {
            OSW_debugOut(1, "%s() BTEVENT_LINK_DISCONNECT errCode[%s]", __func__,
                         XAD_Decode("HcStatus", event->errCode));
            if (event->p.remDev == nullptr) {
                break;
            }
            const bt::BtAddress address(event->p.remDev->bdAddr);
            const uint8_t reason = event->errCode;
            asio::post(m_io, guarded([this, address, reason] { onLinkDisconnect(address, reason); }));
            break;
        }
        case BTEVENT_LINK_CONNECT_CNF:
            OSW_debugOut(1, "hu::BtAdapter::%s() BTEVENT_LINK_CONNECT_CNF", __func__);
            break;
        case BTEVENT_ROLE_CHANGE:
            if (event->p.roleChange.remDev != nullptr) {
                OSW_debugOut(1, "hu::BtAdapter::%s() BTEVENT_ROLE_CHANGE: local role[%s], remote addr[%s]",
                             __func__, roleName(event->p.roleChange.newRole),
                             bt::BtAddress(event->p.roleChange.remDev->bdAddr).toString().c_str());
            }
            break;
        case BTEVENT_PAIRING_COMPLETE: {
            if (event->p.remDev == nullptr) {
                break;
            }
            const bt::BtAddress address(event->p.remDev->bdAddr);
            const uint8_t errCode = event->errCode;
            OSW_debugOut(1, "hu::BtAdapter::%s() BTEVENT_PAIRING_COMPLETE: status: %s, device address: %s",
                         __func__, bt::btStatusToString(errCode), address.toString().c_str());
            asio::post(m_io, guarded([this, address, errCode] { onPairingComplete(address, errCode); }));
            break;
        }
        case BTEVENT_PIN_REQ:
        case BTEVENT_CONFIRM_NUMERIC_REQ:
            // The base passes over a request that carries an error code (one left from the pairing
            // that failed before it), but the device waits for an answer all the same.
            if (event->errCode != 0) {
                passPairingRequest(event);
            }
            break;
        default:
            break;
    }
}

// Turns a link loss into a connection event and ends a head-unit wait if it was for this address.
// A device not found in the database keeps the type undefined, so the headset handling passes over
// it.
void BtAdapter::onLinkDisconnect(const bt::BtAddress& address, uint8_t reason) {
    RemoteDeviceType type = RemoteDeviceType::undefined;
    m_huDeviceDb.getRemoteDeviceType(address.toBdAddr(), type);
    // Any non-zero reason gives status 1: a reason of 0x13 is sent as 1 and 0x13, a reason of 0 as
    // 0 and 0.
    emit(bt::makeConnectionEvent(bt::ConnectionEvents::Disconnected, address, reason != 0 ? 1 : 0, reason,
                                 bt::BtProfile::ACL, type));
    if (m_huDiscCallback && isHuDiscTimerActive() && address == m_huDiscAddress) {
        // The timer goes first: onHuPairingRequest refuses while it is active, and the completion
        // called next may want to start a pairing.
        cancelHuDiscTimer();
        finishHuDisconnection(true);
    }
}

void BtAdapter::onPairingComplete(const bt::BtAddress& address, uint8_t errCode) {
    if (errCode != 0) {
        onPairingFailed(address, errCode);
        return;
    }
    // Kept in a local because the member is reset before the type is stored. An undefined value
    // means that no window was open for the device, and then no type is recorded for it.
    const RemoteDeviceType paired = m_pairingDevice;
    m_pairingTimer.cancel();
    m_pairingDevice = RemoteDeviceType::undefined;
    if (paired == RemoteDeviceType::undefined) {
        return;
    }
    if (paired == RemoteDeviceType::headset) {
        m_diagnostic.bthPairingStatus(bthPaired);
        util::ParcelCollection status;
        status.add<std::vector<uint8_t>>("btAddress") = invertedBytes(address);
        status.add<bool>("paired") = true;
        m_diagnostic.updateBthfStatus(status);
    }
    // Storing the type is what lets later code find the device as head unit or headset; the
    // database is flushed only if the type was accepted.
    BtStatus s = m_huDeviceDb.setRemoteDeviceType(address.toBdAddr(), paired);
    if (s == BT_STATUS_SUCCESS) {
        m_huDeviceDb.flush();
    }
    OSW_debugOut(1, "hu::BtAdapter::%s() Set remote device type[%s]: address[%s]type[%s]",
                 "onPairingComplete", bt::btStatusToString(s), address.toString().c_str(),
                 bt::toString(paired));
}

// The device refused or went away: nothing is stored, and the window stays open for the same
// kind of device until it ends, so that the device can try again.
void BtAdapter::onPairingFailed(const bt::BtAddress& address, uint8_t errCode) {
    OSW_debugOut(1, "hu::BtAdapter::%s() pairing with [%s] failed [%s], window for [%s] stays open",
                 "onPairingComplete", address.toString().c_str(), bt::btErrCodeToString(errCode),
                 bt::toString(m_pairingDevice));
    // Another device's pairing (a head unit's begun before the handset's window) is not the
    // handset's attempt.
    if (address == m_bthAttempt) {
        reportBthPairingFailed();
    }
}

// One failure status per handset attempt: a failed attempt is not reported again when the window
// ends.
void BtAdapter::reportBthPairingFailed() {
    // Does nothing for a head-unit window. If a headset attempt fails and the window then runs
    // out, the first call reports and the second finds the flag set; a new request from the
    // headset clears it again in decidePairing.
    if (m_pairingDevice == RemoteDeviceType::headset && !m_bthFailureReported) {
        m_bthFailureReported = true;
        m_diagnostic.bthPairingStatus(bthPairingRefused);
    }
}

}  // namespace hu
