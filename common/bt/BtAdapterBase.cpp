/*
 * Drives the Bluetooth stack for the local adapter and brings its answers back to the program's
 * event loop. Requests go out as direct stack calls; events return on the stack's thread through
 * two static callbacks that forward to m_instance. The set-up steps block: they arm an event
 * group, make the call and wait until onGlobalEvent marks a matching event or the time runs out.
 * Pairing requests, radio-figure answers and fatal errors are posted to m_ioService instead.
 * activate starts the stack and has to come before calls such as setAccessibleMode, which refuse
 * while m_blueSdkActive is false.
 */
#include "bt/BtAdapterBase.h"

#include <algorithm>
#include <asio/post.hpp>
#include <stdexcept>
#include <string>

#include "bluesdk-linux/bluesdk_port.h"
#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"
#include "util/TimeScale.h"

namespace bt {

// Has to point at the adapter before the global handler is registered, because staticOnGlobalEvent
// asserts on it. The constructor leaves it alone.
BtAdapterBase* BtAdapterBase::m_instance = nullptr;

namespace {

// First part of the key under which the event groups know a stack event; setEvents, considerEvent
// and isAccomplished have to use the same one to match.
constexpr uint8_t kStackEvent = 1;
// HCI opcodes of the two radio-figure reads. The opcode travels in the token, and readOf uses it
// to find the PendingRead an answer belongs to.
constexpr uint16_t kReadLinkQuality = 0x1403;
constexpr uint16_t kReadRssi = 0x1405;
const char* const kStars = "**************************************************************";
// How long a radio-figure read waits for the controller.
constexpr unsigned kReadLimitMs = 2000;

// The command of one radio-figure read; the stack hands back the token, the first member.
struct ReadCommand {
    // Has to stay the first member: handleHciCommandComplete casts the token pointer back to a
    // ReadCommand.
    MeCommandToken token;
    // Same number as in PendingRead::id while that read is open, so a late answer can be told from
    // the current one.
    unsigned id;
};

// How long to wait for the stack's answer. Scaled time shortens it, but never below half a second
// (or the full time when shorter): the answer comes from another thread, which a loaded machine
// may not run for a while.
uint16_t waitMs(unsigned ms) {
    auto scaled = util::scaled(std::chrono::milliseconds(ms)).count();
    const long long floor = std::min<long long>(ms, 500);
    // The lower bound is ms or 500, whichever is smaller, but at least 1; the upper bound is what
    // uint16_t holds. For ms = 1000 scaled down to 10 the result is 500, for ms = 300 scaled to 3
    // it is 300, for ms = 0 it is 1, and a scaled value of 70000 becomes 65535.
    return static_cast<uint16_t>(std::clamp<long long>(scaled, std::max<long long>(floor, 1), 0xFFFF));
}

const char* status(BtStatus s) {
    return btStatusToString(s);
}

// Values for ME_SetAccessibleModeNC / ME_SetAccessibleModeC.
std::pair<uint8_t, uint8_t> accessibleValues(AccessibilityMode mode) {
    // The first value applies while no device is connected, the second while one is;
    // setAccessibleMode sends them in that order. Mode 3 gives {3, 0}, so it differs from mode 2
    // just in the connected state. A mode outside 2 to 5 gives {0, 0}.
    switch (static_cast<int>(mode)) {
        case 2:
            return {3, 3};
        case 3:
            return {3, 0};
        case 4:
            return {2, 2};
        case 5:
            return {2, 0};
        default:
            return {0, 0};
    }
}

const char* bondingModeName(uint8_t mode) {
    switch (mode) {
        case 0:
            return "BONDING_NOT_REQUIRED";
        case 2:
            return "DEDICATED_BONDING";
        case 4:
            return "GENERAL_BONDING";
        case 16:
            return "BONDING_NOT_ALLOWED";
        default:
            return "UNKNOWN";
    }
}

// Callers have to expect null, which stands for an address the stack has no remote device for.
BtRemoteDevice* remoteOf(const BtAddress& address) {
    BD_ADDR a = address.toBdAddr();
    return ME_FindRemoteDeviceP(a.addr);
}

}  // namespace

// m_rssiRead and m_qualityRead build their timers from m_ioService in their member initializers,
// so m_ioService has to stay declared before them in the class.
BtAdapterBase::BtAdapterBase(asio::io_service& io)
    : util::EventEmitter("BtAdapter"), m_ioService(io), m_bondTimer(io) {}

// A cancelled wait completes with an error, on which its handler returns without acting. Handlers
// already posted to m_ioService hold this pointer, so the adapter has to outlive them.
BtAdapterBase::~BtAdapterBase() {
    m_bondTimer.cancel();
    m_rssiRead.timer.cancel();
    m_qualityRead.timer.cancel();
    // The pointer is cleared just when it still names this adapter, so destroying one adapter
    // doesn't cut off another that has taken its place.
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

// The listener interface needs an implementation; this class reacts to no in-process event and
// leaves that to a derived class.
void BtAdapterBase::onEvent(const util::Event&) {}

// The stack takes a plain function, so the object comes from m_instance. onGlobalEvent is virtual:
// a derived class that overrides it gets the events first and has to pass on those the base waits
// for.
void BtAdapterBase::staticOnGlobalEvent(const ::BtEvent* event) {
    OSW_ASSERT(nullptr != m_instance);
    m_instance->onGlobalEvent(event);
}

// Callback of the radio-figure commands alone. Keeping them apart from staticOnGlobalEvent matters
// because the two paths free different types of command.
void BtAdapterBase::staticHciApplicationCallback(const ::BtEvent* event) {
    if (m_instance && event && event->eType == BTEVENT_COMMAND_COMPLETE) {
        m_instance->handleHciCommandComplete(event);
    }
}

bool BtAdapterBase::initializeBlueSdk() {
    m_initEventGroup.cancel();
    // Armed before the stack starts, since the answer comes from another thread and may be there
    // before the wait below begins.
    m_initEventGroup.setEvents(
        true, {{kStackEvent, BTEVENT_HCI_INITIALIZED, false}, {kStackEvent, BTEVENT_HCI_FAILED, false}});
    if (!OS_Init()) {
        OSW_debugError("Fatal Error: Could not initialize the stack");
        m_initEventGroup.cancel();
        return false;
    }
    m_globalHandler.callback = staticOnGlobalEvent;
    // From here on a failure has to undo what was done so far: the event group is cancelled, the
    // handler is unregistered if it was registered, and the stack is shut down.
    if (ME_RegisterGlobalHandler(&m_globalHandler) != BT_STATUS_SUCCESS) {
        OSW_debugError("Register global handler failed");
        m_initEventGroup.cancel();
        OS_Deinit();
        return false;
    }
    ME_SetEventMask(&m_globalHandler, 0xFFFFFFFFu);
    DS_RegisterMonitorHandler(&m_globalHandler);
    OSW_debugOut(1, "%s() waiting for stack initialized", __func__);
    // A wait that returns true isn't enough: BTEVENT_HCI_FAILED belongs to the same group and ends
    // the wait too, so it is checked separately.
    bool ok = m_initEventGroup.wait(waitMs(6000)) &&
              !m_initEventGroup.isAccomplished({kStackEvent, BTEVENT_HCI_FAILED, false});
    m_initEventGroup.cancel();
    if (!ok) {
        OSW_debugError("Blue SDK initialization failed");
        ME_UnregisterGlobalHandler(&m_globalHandler);
        OS_Deinit();
        return false;
    }
    OSW_debugOut(1, "%s() stack initialized!", __func__);
    return true;
}

// Can be called again after a failure. m_blueSdkActive stays true once the stack runs, so a
// repeated call skips the start and goes through the settings again. A failed setting doesn't stop
// the stack; that takes deactivate.
bool BtAdapterBase::activate(AccessibilityMode mode, unsigned int classOfDevice) {
    if (!m_blueSdkActive) {
        if (!initializeBlueSdk()) {
            OSW_debugError("Blue SDK initialization failed");
            return false;
        }
        m_blueSdkActive = true;
    }
    // Comes before the accessibility change so that the pairing handlers are registered by the
    // time other devices may reach the adapter.
    if (!setSecurityMode(4)) {
        OSW_debugError("Security mode change failed");
        return false;
    }
    if (!setAccessibleMode(mode)) {
        OSW_debugError("Accessibility mode change failed");
        return false;
    }
    // The length includes the terminating zero: the default name "TelSG" is passed as 6.
    if (ME_SetLocalDeviceName(reinterpret_cast<const uint8_t*>(m_localDeviceName.c_str()),
                              static_cast<uint8_t>(m_localDeviceName.size() + 1)) != BT_STATUS_SUCCESS) {
        OSW_debugError("Set local device name failed");
        return false;
    }
    ME_SetConnectionRole(2);
    BtStatus s = ME_SetDefaultLinkPolicy(0x0F, 0x0F);
    OSW_debugOut(1, "BtAdapterBase::%s() ME_SetDefaultLinkPolicy[%s]", __func__, status(s));
    if (s != BT_STATUS_SUCCESS) {
        OSW_debugError("Set default link policy failed");
        return false;
    }
    s = ME_SetClassOfDevice(classOfDevice);
    OSW_debugOut(1, "BtAdapterBase::%s() ME_SetClassOfDevice[%s]", __func__, status(s));
    if (s != BT_STATUS_SUCCESS) {
        OSW_debugError("Set class of device failed");
        return false;
    }
    CMGR_SetAudioVoiceSettings(0x60);
    CMGR_SetAudioDefaultParms(2);
    uint8_t f[8];
    for (uint8_t i = 0; i < 8; ++i) {
        f[i] = ME_GetBtFeatures(i);
    }
    // Pairs are printed with the higher byte index first, whereas onGlobalEvent prints remote
    // features from byte 0 upwards. Swap the bytes within each pair before comparing the two log
    // lines.
    OSW_debugOut(1, "BtAdapterBase::%s() LocalSupportedFeatures[%02x%02x %02x%02x %02x%02x %02x%02x]",
                 __func__, f[1], f[0], f[3], f[2], f[5], f[4], f[7], f[6]);
    return true;
}

// Returns false when the stack isn't running. A radio-figure read still open is not ended here;
// its own timer reports the failure.
bool BtAdapterBase::deactivate() {
    if (!m_blueSdkActive) {
        return false;
    }
    // The handlers are taken out before the stack shuts down, so it keeps no pointer to members of
    // this object.
    SEC_RegisterPairingHandler(nullptr);
    SEC_RegisterAuthorizeHandler(nullptr);
    ME_UnregisterGlobalHandler(&m_globalHandler);
    OS_Deinit();
    m_blueSdkActive = false;
    return true;
}

// Accepts modes 0 to 4. Mode 0 removes the pairing handlers, the others install them; mode 3 is
// the one that enables the stack's security mode 3, and the rest disable it. Blocks until the
// stack answers or about a second has passed, so it must not run on the stack thread, which
// delivers that answer.
bool BtAdapterBase::setSecurityMode(uint8_t mode) {
    OSW_debugOut(1, "BtAdapterBase::%s() SecMode[%u]", __func__, mode);
    if (mode > 4) {
        m_securityEventGroup.cancel();
        OSW_debugOut(1, "BtAdapterBase::%s() security mode changed [%d]", __func__, 0);
        return false;
    }
    // Pairing and authorization events use the same callback as the global ones and so end up in
    // the switch of onGlobalEvent.
    m_pairingHandler.callback = staticOnGlobalEvent;
    if (mode == 0) {
        SEC_RegisterPairingHandler(nullptr);
        SEC_RegisterAuthorizeHandler(nullptr);
    } else {
        SEC_RegisterPairingHandler(&m_pairingHandler);
        SEC_RegisterAuthorizeHandler(&m_pairingHandler);
        SEC_SetAuthRequirements(1);
        SEC_SetBondingMode(4);
        SEC_SetIoCapabilities(1);
    }
    // Drops what an earlier call may have left in the group, then arms it before the request goes
    // out.
    m_securityEventGroup.cancel();
    m_securityEventGroup.setEvents(
        true, {{kStackEvent, BTEVENT_SECURITY3_COMPLETE, false}, {kStackEvent, BTEVENT_HCI_FAILED, false}});
    BtStatus s;
    if (mode == 3) {
        s = SEC_EnableSecurityMode3(&m_pairingHandler, false);
        OSW_debugOut(1, "BtAdapterBase::%s() Enable-Mode3 (without encryption)[%s]", __func__, status(s));
    } else {
        s = SEC_DisableSecurityMode3(&m_pairingHandler);
        if (mode == 4) {
            OSW_debugOut(1, "BtAdapterBase::%s() For legacy Mode2 for SSP Mode4 [%s]", __func__, status(s));
        } else {
            OSW_debugOut(1, "BtAdapterBase::%s() Disable-Mode3[%s]", __func__, status(s));
        }
    }
    bool result;
    // Pending means the outcome follows as an event. With another status no event is awaited, and
    // the status itself is the result.
    if (s == BT_STATUS_PENDING) {
        result = m_securityEventGroup.wait(waitMs(1000)) &&
                 !m_securityEventGroup.isAccomplished({kStackEvent, BTEVENT_HCI_FAILED, false});
        if (!result) {
            OSW_debugError("Security change failed");
        }
    } else {
        result = s == BT_STATUS_SUCCESS;
    }
    m_securityEventGroup.cancel();
    OSW_debugOut(1, "BtAdapterBase::%s() security mode changed [%d]", __func__, result);
    return result;
}

// Sets one of the two values and makes at most two attempts. It can return with the event group
// still armed, so setAccessibleMode cancels the group after each call.
bool BtAdapterBase::setAccessibleValue(uint8_t value, bool connected) {
    const char* name = connected ? "ME_SetAccessibleModeC" : "ME_SetAccessibleModeNC";
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_accessibilityEventGroup.setEvents(true, {{kStackEvent, BTEVENT_ACCESSIBLE_CHANGE, false},
                                                   {kStackEvent, BTEVENT_HCI_FAILED, false}});
        BtStatus s =
            connected ? ME_SetAccessibleModeC(value, nullptr) : ME_SetAccessibleModeNC(value, nullptr);
        OSW_debugOut(1, "BtAdapterBase::%s() %s [%s]", "setAccessibleMode", name, status(s));
        if (s == BT_STATUS_SUCCESS) {
            return true;
        }
        // An earlier change is still running. Its completion is awaited, the result of that wait
        // is ignored, and the request is made once more. If the second attempt meets the same
        // status, the loop ends and the method returns false.
        if (s == BT_STATUS_IN_PROGRESS) {
            m_accessibilityEventGroup.wait(waitMs(1000));
            m_accessibilityEventGroup.cancel();
            continue;
        }
        // The request was accepted, so the event decides. There is no further attempt after a
        // timeout or BTEVENT_HCI_FAILED.
        if (s == BT_STATUS_PENDING) {
            return m_accessibilityEventGroup.wait(waitMs(1000)) &&
                   !m_accessibilityEventGroup.isAccomplished({kStackEvent, BTEVENT_HCI_FAILED, false});
        }
        return false;
    }
    return false;
}

// Applies the not-connected value first and stops if that fails. Each value can take two waits of
// up to 1000 ms, one for an earlier change and one for its own, so with unscaled time the call can
// block for about 4 seconds. It must not run on the stack thread, which has to deliver the awaited
// events.
bool BtAdapterBase::setAccessibleMode(AccessibilityMode mode) {
    if (!m_blueSdkActive) {
        OSW_debugError("blueSdk is not active");
        return false;
    }
    auto values = accessibleValues(mode);
    OSW_debugOut(1, "BtAdapterBase::%s() not_connected[%u] connected[%u]", __func__, values.first,
                 values.second);
    m_accessibilityEventGroup.cancel();
    if (!setAccessibleValue(values.first, false)) {
        OSW_debugError("Accessibility change failed");
        m_accessibilityEventGroup.cancel();
        return false;
    }
    m_accessibilityEventGroup.cancel();
    bool result = setAccessibleValue(values.second, true);
    m_accessibilityEventGroup.cancel();
    // The mode is stored once both values are accepted. If the second one fails, the first is
    // already in effect while getAccessibilityMode still returns the previous mode.
    if (result) {
        m_accessibilityMode = mode;
    }
    OSW_debugOut(1, "BtAdapterBase::%s() Set accessibility [%d]", __func__, result);
    return result;
}

// On failure address keeps its old content, so the return value has to be checked.
bool BtAdapterBase::getLocalBdAddr(BtAddress& address) {
    BD_ADDR local{};
    if (!m_blueSdkActive || ME_ReadLocalBdAddr(&local) != BT_STATUS_SUCCESS) {
        return false;
    }
    address = local;
    return true;
}

// Returns the stored name without asking the stack, so it also works before activate.
bool BtAdapterBase::getLocalDeviceName(std::string& name) const {
    name = m_localDeviceName;
    return true;
}

bool BtAdapterBase::setLocalDeviceName(const std::string& name) {
    // With at most 248 bytes, the length including the terminating zero is at most 249 and fits
    // the uint8_t the stack call takes.
    if (name.empty() || name.size() > 248) {
        return false;
    }
    m_localDeviceName = name;
    // The name is already stored at this point. False here means it hasn't reached the stack yet;
    // activate will send it.
    if (!m_blueSdkActive) {
        return false;
    }
    return ME_SetLocalDeviceName(reinterpret_cast<const uint8_t*>(m_localDeviceName.c_str()),
                                 static_cast<uint8_t>(m_localDeviceName.size() + 1)) == BT_STATUS_SUCCESS;
}

BtStatus BtAdapterBase::enterPin(const BtAddress& address, const std::string& pin) {
    OSW_debugOut(1, "BtAdapterBase::%s() ", __func__);
    // The stack's device table is consulted just while the stack runs; an inactive stack and an
    // unknown device both give BT_STATUS_FAILED.
    BtRemoteDevice* remote = m_blueSdkActive ? remoteOf(address) : nullptr;
    if (!remote) {
        return BT_STATUS_FAILED;
    }
    // The PIN is never logged.
    OSW_debugOut(1, "BtAdapterBase::%s() SEC_SetPin(%s)", __func__, std::string(pin.size(), '*').c_str());
    BtStatus s =
        SEC_SetPin(remote, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint8_t>(pin.size()), 2);
    // BT_STATUS_PENDING is the normal outcome here, so callers should not take it for an error.
    if (s != BT_STATUS_PENDING) {
        OSW_debugOut(1, "BtAdapterBase::%s() Set pin error[%s]", __func__, status(s));
    }
    return s;
}

BtStatus BtAdapterBase::userConfirm(const BtAddress& address, bool accept) {
    BtRemoteDevice* remote = m_blueSdkActive ? remoteOf(address) : nullptr;
    // Without a remote device nothing is sent, and the caller gets BT_STATUS_FAILED.
    BtStatus s = remote ? SEC_UserConfirm(remote, accept, 2) : static_cast<BtStatus>(BT_STATUS_FAILED);
    OSW_debugOut(1, "BtAdapterBase::%s() [%s] action[%s]", __func__, status(s), accept ? "yes" : "no");
    return s;
}

bool BtAdapterBase::isDeviceConnected(const BtAddress& address) {
    BtRemoteDevice* remote = remoteOf(address);
    uint8_t state = ME_GetRemDevState(remote);
    OSW_debugOut(2, "BtAdapterBase::%s() ME_GetRemDevState[%d] ", __func__, state);
    // BDS_IN_CON counts as connected too, not just BDS_CONNECTED.
    bool connected = remote && (state == BDS_IN_CON || state == BDS_CONNECTED);
    OSW_debugOut(1, "BtAdapterBase::%s() [%d] addr[%s]", __func__, connected, address.toString().c_str());
    return connected;
}

BtStatus BtAdapterBase::forceDisconnectDevice(const BtAddress& address, uint8_t reason) {
    BtRemoteDevice* remote = remoteOf(address);
    // An unknown address gives BT_STATUS_NOT_FOUND here, unlike enterPin and userConfirm, which
    // return BT_STATUS_FAILED.
    BtStatus s = remote ? ME_ForceDisconnectLinkWithReason(nullptr, remote, reason, true)
                        : static_cast<BtStatus>(BT_STATUS_NOT_FOUND);
    OSW_debugOut(1, "BtAdapterBase::%s() [%s] reason[%d]", __func__, status(s), reason);
    return s;
}

bool BtAdapterBase::isLinkInUse(const BD_ADDR& address) {
    // A null entry starts the enumeration, and each call moves it to the next device. The first
    // entry with the same six address bytes decides; an address not in the list counts as not in
    // use.
    BtDeviceContext* entry = nullptr;
    while (DS_EnumDeviceList(&entry) == BT_STATUS_SUCCESS) {
        if (std::equal(address.addr, address.addr + 6, entry->addr.addr)) {
            return entry->link != nullptr;
        }
    }
    return false;
}

// Shared by both radio-figure reads, with one open read of each kind at a time. The completion is
// called later just when this returns BT_STATUS_PENDING; with another status it is dropped
// uncalled. It works on read without a lock, so it belongs on the loop thread like finishRead.
BtStatus BtAdapterBase::askForValue(PendingRead& read, uint16_t opcode, const BtAddress& address,
                                    ValueCompletion done, const char* name) {
    // A stored completion is the mark of an open read; finishRead clears it.
    if (read.done) {
        OSW_debugOut(1, "BtAdapterBase::%s() previous request in progress", name);
        return BT_STATUS_FAILED;
    }
    BtRemoteDevice* remote = remoteOf(address);
    if (!remote) {
        OSW_debugOut(1, "BtAdapterBase::%s() no remote device found for [%s]", name,
                     address.toString().c_str());
        return BT_STATUS_FAILED;
    }
    // Each read has a command of its own: one the stack never hands back is never reused.
    auto* command = new ReadCommand{};
    // Incremented before use, so the first id is 1; finishRead takes 0 to mean whichever read is
    // open.
    command->id = ++m_lastReadId;
    command->token.callback = staticHciApplicationCallback;
    command->token.in.hciCommand = opcode;
    command->token.in.parmLen = 2;
    // The connection handle goes out low byte first: 0x0123 is sent as 0x23, 0x01.
    command->token.in.parms[0] = static_cast<uint8_t>(remote->hciHandle & 0xFF);
    command->token.in.parms[1] = static_cast<uint8_t>(remote->hciHandle >> 8);
    command->token.in.event = HCE_COMMAND_COMPLETE;
    read.done = std::move(done);
    // The id is copied before sending. Once the send is pending, the stack thread may complete and
    // delete the command at any moment, so the pending branch below works with read.id and doesn't
    // touch command.
    read.id = command->id;
    const BtStatus s = ME_SendHciCommandSync(&command->token);
    if (s == BT_STATUS_PENDING) {
        read.timer.expires_after(std::chrono::milliseconds(waitMs(kReadLimitMs)));
        // finishRead cancels this timer when the answer comes first, and the handler then sees an
        // error and does nothing. The captured id keeps an expiry that was already queued from
        // ending a newer read.
        read.timer.async_wait([this, &read, id = read.id, name](const std::error_code& error) {
            if (!error) {
                OSW_debugOut(1, "BtAdapterBase::%s() no answer", name);
                finishRead(read, id, BT_STATUS_FAILED, 0);
            }
        });
    } else {
        // No completion is expected for a command that isn't pending, so it is freed here, and
        // clearing done lets the next request start.
        delete command;
        read.done = nullptr;
    }
    OSW_debugOut(1, "BtAdapterBase::%s() [%s] addr[%s]", name, status(s), address.toString().c_str());
    return s;
}

BtStatus BtAdapterBase::askForRssi(const BtAddress& address, RssiCompletion completion) {
    return askForValue(
        m_rssiRead, kReadRssi, address,
        [completion](unsigned long s, uint8_t value) {
            // The byte is a signed number: 0xC4 is reported as -60.
            completion(s, s == BT_STATUS_SUCCESS ? static_cast<signed char>(value) : missingRssi);
        },
        __func__);
}

BtStatus BtAdapterBase::askForLinkQuality(const BtAddress& address, QualityCompletion completion) {
    return askForValue(
        m_qualityRead, kReadLinkQuality, address,
        [completion](unsigned long s, uint8_t value) {
            // A failed read gives 0, which the controller may also report as a real value, so the
            // receiver has to look at the status.
            completion(s, s == BT_STATUS_SUCCESS ? value : missingLinkQuality);
        },
        __func__);
}

BtAdapterBase::PendingRead& BtAdapterBase::readOf(uint16_t opcode) {
    // Two opcodes are sent with this callback, so whatever isn't the RSSI read is the link-quality
    // read.
    return opcode == kReadRssi ? m_rssiRead : m_qualityRead;
}

// Both the answer and the time limit end a read here, and whichever comes first wins.
void BtAdapterBase::finishRead(PendingRead& read, unsigned id, unsigned long status, uint8_t value) {
    // If read 7 times out and read 8 is started, a late answer with id 7 doesn't match 8 and is
    // dropped, leaving read 8 open.
    if (!read.done || (id != 0 && id != read.id)) {
        return;  // the late answer of a read that already ended
    }
    read.timer.cancel();
    // The completion is moved out and the member cleared before the call, so the completion can
    // start a new read of the same kind. The explicit reset is needed because a moved-from
    // std::function isn't guaranteed to be empty.
    auto done = std::move(read.done);
    read.done = nullptr;
    done(status, value);
}

// Stack thread. Whatever the completion holds, the read it belongs to ends.
void BtAdapterBase::handleHciCommandComplete(const ::BtEvent* event) {
    const MeCommandToken* token = event->p.meToken;
    if (!token) {
        OSW_debugError("meToken empty");
        // Which read this was is unknown: both end.
        asio::post(m_ioService, [this] {
            finishRead(m_rssiRead, 0, BT_STATUS_FAILED, 0);
            finishRead(m_qualityRead, 0, BT_STATUS_FAILED, 0);
        });
        return;
    }
    // Valid because askForValue is the one place that sends tokens with this callback, and it
    // allocates them as ReadCommand.
    const auto* command = reinterpret_cast<const ReadCommand*>(token);
    const uint16_t opcode = token->in.hciCommand;
    unsigned long result = BT_STATUS_FAILED;
    uint8_t value = 0;
    if (token->p.event == 0) {
        OSW_debugError("unacceptable HciEventType");
    } else if (!token->p.parms || token->p.parmLen < 7) {
        // Number of packets, opcode, status, handle, value.
        OSW_debugError("broken HCI cmd parameters");
    } else {
        // Byte 0 is the number of packets, 1 and 2 the opcode, 3 the status, 4 and 5 the handle
        // and 6 the value, hence the minimum length of 7 above.
        value = token->p.parms[6];
        // With a non-zero status the result stays BT_STATUS_FAILED, and the askers then replace
        // the value by their missing-value constant.
        if (token->p.parms[3] == 0) {
            result = BT_STATUS_SUCCESS;
        }
        if (opcode == kReadLinkQuality) {
            OSW_debugOut(1, "BtAdapterBase::%s() link quality value [%d]", __func__, value);
        } else {
            OSW_debugOut(1, "BtAdapterBase::%s() rssi value [%d]", __func__, static_cast<signed char>(value));
        }
    }
    // The lambda copies the id while the command still exists; by the time the loop runs it, the
    // command may be gone.
    asio::post(m_ioService, [this, opcode, id = command->id, result, value] {
        finishRead(readOf(opcode), id, result, value);
    });
    // The completion ends the command's life, even when its read has already timed out.
    delete command;
}

// Appends to devices without clearing it. Paired or trusted devices are added whatever the mask
// and class of device say; others need a matching class and RemoteDeviceMask::all. With an
// inactive stack the result is BT_STATUS_FAILED and nothing is added.
BtStatus BtAdapterBase::getKnownDevices(RemoteDeviceMask mask, unsigned int classOfDevice,
                                        std::vector<RemoteDevice>& devices) {
    BtStatus result = BT_STATUS_FAILED;
    if (m_blueSdkActive) {
        result = BT_STATUS_SUCCESS;
        BtDeviceContext* entry = nullptr;
        while (DS_EnumDeviceList(&entry) == BT_STATUS_SUCCESS) {
            RemoteDevice device(BtAddress(entry->addr), "", entry->classOfDevice);
            device.paired = entry->state & BDS_PAIRED;
            device.trusted = entry->state & BDS_TRUSTED;
            device.inRange = entry->state & BDS_IN_RANGE;
            // A remote device known to the stack is enough here, while isDeviceConnected also
            // looks at its state.
            device.connected = ME_FindRemoteDeviceP(entry->addr.addr) != nullptr;
            OSW_debugOut(2, "BtAdapterBase::%s() DS: adr[%s], st[%u], ln[%p], bdc[%p], cod[0x%x]", __func__,
                         device.address.toString().c_str(), entry->state, static_cast<void*>(entry->link),
                         static_cast<void*>(entry), entry->classOfDevice);
            if (device.paired || device.trusted) {
                devices.push_back(device);
                continue;
            }
            // The major class is in bits 8 to 12, the minor class in bits 2 to 7. The major
            // classes have to be equal, and a minor class of 0 on either side matches whatever the
            // other has. Device 0x240418 has major 0x400 and minor 0x18: a request for 0x200400
            // accepts it, one for 0x200404 excludes it because minor 0x04 differs.
            const unsigned major = entry->classOfDevice & 0x1F00, minor = entry->classOfDevice & 0xFC;
            const unsigned reqMajor = classOfDevice & 0x1F00, reqMinor = classOfDevice & 0xFC;
            if (major != reqMajor || !(minor == 0 || minor == reqMinor || reqMinor == 0)) {
                OSW_debugOut(2, "BtAdapterBase::%s() dev [%s] excluded because of cod: req[0x%x],dev[0x%x]",
                             __func__, device.address.toString().c_str(), classOfDevice,
                             entry->classOfDevice);
                continue;
            }
            if (mask == RemoteDeviceMask::all) {
                devices.push_back(device);
            }
        }
    }
    OSW_debugOut(1, "BtAdapterBase::%s() mask[%s] [%s]", __func__, toString(mask), status(result));
    return result;
}

// Sends a command with a single on/off byte. BT_STATUS_PENDING tells the caller that the command
// is under way; the controller's later answer is not evaluated.
BtStatus BtAdapterBase::sendHciValue(uint16_t opcode, bool value) {
    auto* token = new MeCommandToken{};
    token->callback = staticOnGlobalEvent;
    token->in.hciCommand = opcode;
    token->in.parmLen = 1;
    token->in.parms[0] = value ? 1 : 0;
    token->in.event = HCE_COMMAND_COMPLETE;
    BtStatus s = ME_SendHciCommandSync(token);
    // A pending token is freed by onGlobalEvent on BTEVENT_COMMAND_COMPLETE. With another status
    // no completion is expected, so it is freed here.
    if (s != BT_STATUS_PENDING) {
        delete token;
    }
    return s;
}

BtStatus BtAdapterBase::controlSSP(bool enable) {
    return sendHciValue(0x0C56, enable);
}

BtStatus BtAdapterBase::controlSetupSecureConnection(bool enable) {
    return sendHciValue(0x0C7A, enable);
}

// Runs on the stack thread, the one that wakes the waiting set-up calls, so nothing here may wait
// for a further stack event.
void BtAdapterBase::onGlobalEvent(const ::BtEvent* event) {
    switch (event->eType) {
        case BTEVENT_LINK_CONNECT_IND:
            OSW_debugOut(1, "%s() BTEVENT_LINK_CONNECT_IND errCode[%s]", __func__,
                         btErrCodeToString(event->errCode));
            break;
        case BTEVENT_LINK_DISCONNECT:
            OSW_debugOut(1, "%s() BTEVENT_LINK_DISCONNECT errCode[%s]", __func__,
                         XAD_Decode("HcStatus", event->errCode));
            break;
        case BTEVENT_ACCESSIBLE_CHANGE:
            m_accessibilityEventGroup.considerEvent({kStackEvent, BTEVENT_ACCESSIBLE_CHANGE, true});
            break;
        case BTEVENT_SIMPLE_PAIRING_COMPLETE:
            OSW_debugOut(1, "BtAdapterBase::%s() SimplePairing[%s]", __func__,
                         btErrCodeToString(event->errCode));
            break;
        case BTEVENT_REMOTE_FEATURES:
        case BTEVENT_REM_HOST_FEATURES: {
            const auto& remote = event->p.remoteFeatures;
            // The remote device can be null; the features are then logged with an empty address.
            const std::string address =
                remote.remDev != nullptr ? BtAddress(remote.remDev->bdAddr).toString() : std::string();
            const uint8_t* f = remote.features;
            OSW_debugOut(1, "BtAdapterBase::%s() adr[%s]%s[%02x%02x %02x%02x %02x%02x %02x%02x]", __func__,
                         address.c_str(),
                         event->eType == BTEVENT_REMOTE_FEATURES ? "remoteFeatures" : "remHostFeatures", f[0],
                         f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
            break;
        }
        case BTEVENT_COMMAND_COMPLETE:
            // Frees the token allocated by sendHciValue. Radio-figure commands must not arrive
            // here: they were allocated as ReadCommand and are freed in handleHciCommandComplete.
            delete event->p.meToken;
            break;
        case BTEVENT_PIN_REQ:
            onBtEventPinRequest(event);
            break;
        case BTEVENT_PAIRING_COMPLETE:
            OSW_debugOut(1, "BtAdapterBase::%s() error code[%s]", __func__,
                         btErrCodeToString(event->errCode));
            break;
        case BTEVENT_SECURITY3_COMPLETE:
            m_securityEventGroup.considerEvent({kStackEvent, BTEVENT_SECURITY3_COMPLETE, true});
            break;
        case BTEVENT_CONFIRM_NUMERIC_REQ:
            onBtEventConfirmNumericReq(event);
            break;
        case BTEVENT_BOND_REQ:
            onBtBondRequest(event);
            break;
        case BTEVENT_HCI_INITIALIZED:
            m_initEventGroup.considerEvent({kStackEvent, BTEVENT_HCI_INITIALIZED, true});
            break;
        case BTEVENT_HCI_FATAL_ERROR:
            onHciFatalError(event);
            break;
        case BTEVENT_HCI_DEINITIALIZED:
        case BTEVENT_HCI_FAILED: {
            const bool failed = event->eType == BTEVENT_HCI_FAILED;
            OSW_debugOut(1, "%s() %s", __func__, kStars);
            OSW_debugOut(1, "%s()       %s", __func__, failed ? "HCI FAILED" : "HCI DEINITIALIZED");
            OSW_debugOut(1, "%s() %s", __func__, kStars);
            // The failure is marked in all three groups because it isn't known which step is
            // waiting; that step then ends at once instead of running into its time limit. A
            // deinitialization is just logged.
            if (failed) {
                for (auto* group : {&m_initEventGroup, &m_accessibilityEventGroup, &m_securityEventGroup}) {
                    group->considerEvent({kStackEvent, BTEVENT_HCI_FAILED, true});
                }
            }
            break;
        }
        default:
            break;
    }
}

// The exception leaves through the io_service's run call, where the loop's owner can catch it.
// Thrown directly, it would unwind into the stack's thread.
void BtAdapterBase::onHciFatalError(const ::BtEvent* event) {
    OSW_debugError("%s", kStars);
    OSW_debugError("         errCode %s", btErrCodeToString(event->errCode));
    OSW_debugError("         HCI FATAL ERROR reason 0x%02x", event->p.hciFatalReason);
    OSW_debugError("%s", kStars);
    // Raised on the event loop, where the program's exit path runs.
    asio::post(m_ioService, [] { throw std::runtime_error("HCI FATAL ERROR"); });
}

void BtAdapterBase::onBtEventPinRequest(const ::BtEvent* event) {
    OSW_debugOut(1, "BtAdapterBase::%s() error code[%s]", __func__, btErrCodeToString(event->errCode));
    // A request that carries an error or no device is dropped and reaches no listener.
    if (event->errCode != 0 || !event->p.pinReq.remDev) {
        return;
    }
    passPairingRequest(event);
}

void BtAdapterBase::onBtEventConfirmNumericReq(const ::BtEvent* event) {
    if (event->errCode != 0) {
        return;
    }
    // The number is masked in the log, as the PIN is in enterPin.
    OSW_debugOut(1, "BtAdapterBase::%s() numreq[******]", __func__);
    OSW_ASSERT(nullptr != event->p.userIoReq.remDev);
    passPairingRequest(event);
}

void BtAdapterBase::passPairingRequest(const ::BtEvent* event) {
    if (event->eType == BTEVENT_PIN_REQ && event->p.pinReq.remDev != nullptr) {
        // The lambda gets copies and not the event, because it runs on the loop after the stack's
        // callback may have returned.
        const BtAddress address(event->p.pinReq.remDev->bdAddr);
        const unsigned char pinLength = event->p.pinReq.pinLen;
        asio::post(m_ioService, [this, address, pinLength] {
            OSW_debugOut(1, "BtAdapterBase::%s() Requested pin length: %u", "onBtEventPinRequest", pinLength);
            PairingReqEvent request(PairingReqEvents::LegacyPairingReq);
            request.getParcels().add<BtAddress>("btaddr") = address;
            // Added without a value, since the stack's request supplies just the address here.
            request.getParcels().add<std::string>("name");
            request.getParcels().add<unsigned char>("pinlen") = pinLength;
            emit(request);
        });
    } else if (event->eType == BTEVENT_CONFIRM_NUMERIC_REQ && event->p.userIoReq.remDev != nullptr) {
        const BtAddress address(event->p.userIoReq.remDev->bdAddr);
        const unsigned int number = event->p.userIoReq.numeric;
        // Same path as for the PIN, but the listener gets the number to compare, which it can
        // answer through userConfirm.
        asio::post(m_ioService, [this, address, number] {
            PairingReqEvent request(PairingReqEvents::SspPairingReq);
            request.getParcels().add<BtAddress>("btaddr") = address;
            request.getParcels().add<std::string>("name");
            request.getParcels().add<unsigned int>("number") = number;
            emit(request);
        });
    }
}

// Answers bond requests itself without emitting an event. A bond that replaces no key is confirmed
// at once on the stack thread; one that replaces a key is confirmed from the loop 100 ms later.
void BtAdapterBase::onBtBondRequest(const ::BtEvent* event) {
    const auto& io = event->p.userIoReq;
    OSW_debugOut(1,
                 "BtAdapterBase::%s() bondingMode[%d][%s], bondingModeComplete[%s], remBondingMode[%d][%s] "
                 "keyReplace[%s]",
                 __func__, io.bondingMode, bondingModeName(io.bondingMode),
                 io.bondingModeComplete ? "yes" : "no", io.remBondingMode, bondingModeName(io.remBondingMode),
                 io.keyReplace ? "yes" : "no");
    if (event->errCode != 0) {
        OSW_debugOut(1, "BtAdapterBase::%s() BTEVENT_BOND_REQ received with error %d", __func__,
                     event->errCode);
        return;
    }
    BtRemoteDevice* remote = io.remDev;
    if (!io.keyReplace) {
        BtStatus s = SEC_UserConfirm(remote, true, 0);
        OSW_debugOut(1, "BtAdapterBase::%s() SEC_UserConfirm[%s]", __func__, status(s));
        return;
    }
    OSW_debugOut(1, "BtAdapterBase::%s() Replace the existing key", __func__);
    // The timer belongs to the event loop.
    asio::post(m_ioService, [this, remote] {
        // There is one timer for bond requests. A second key replacement within the 100 ms cancels
        // the first wait, whose handler then returns without confirming.
        m_bondTimer.cancel();
        m_bondTimer.expires_after(std::chrono::milliseconds(100));
        m_bondTimer.async_wait([remote](const std::error_code& error) {
            if (error) {
                return;
            }
            BtStatus s = SEC_UserConfirm(remote, true, 2);
            OSW_debugOut(1, "BtAdapterBase::%s() SEC_UserConfirm[%s]", "onBtBondRequest", status(s));
        });
    });
}

}  // namespace bt
