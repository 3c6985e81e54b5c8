/*
 * Runs the unit's end of the link to the Bluetooth handset: onEvent receives link changes, parsed
 * handset commands and system events and passes them on by class. A link change is handled in two
 * steps, buffer clearing and wake-ups at once and state changes posted to the event loop. Commands
 * are answered from cached state, the audio router or the setting agent, and most of them only
 * once the handshake has set m_rhpInitialized. Calls from the adapter service go the other way,
 * through the respondent to the handset. activate() has to come first, and deactivate() takes the
 * link down again.
 */
#include "hu/src/RhpDispatcherVexo55.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hu/src/HuBtAdapter.h"
#include "hu/src/RhpCmdEvent.h"
#include "hu/src/RhpRecords.h"
#include "hu/src/spp/SppAdapterEvent.h"
#include "tarn/armi/CallQueueFull.h"
#include "util/DateTime.h"
#include "util/event/SystemEvent.h"

// __func__ names the enclosing method, but inside a lambda it yields only the call operator, so
// the lambdas below call OSW_debugOut themselves. The ## drops the comma when a message has no
// arguments.
#define LOG(fmt, ...) OSW_debugOut(0, "RhpDispatcherVexo55::%s() " fmt, __func__, ##__VA_ARGS__)

RhpDispatcherVexo55* RhpDispatcherVexo55::m_instance = nullptr;

namespace {

constexpr const char* kName = "RhpDispatcherVexo55";
// The 128-bit service class of the handset's port, in written order.
constexpr uint8_t kServiceUuid[SppAdapter::kUuidSize] = {0x2a, 0x60, 0xe3, 0xb2, 0xb8, 0x67, 0x11, 0xe5,
                                                         0x9a, 0x25, 0x8f, 0x33, 0x3f, 0x2b, 0xc1, 0xa9};
// The handshake compares the handset's component type, protocol version and generation with these
// texts exactly. The version and generation are also sent back as the unit's own, so changing one
// alters both what is accepted and what is announced.
constexpr const char* kComponentType = "BTH";
constexpr const char* kProtocolVersion = "0.5";
constexpr const char* kComponentGeneration = "5.5CY17High";
constexpr const char* kUnitType = "TelSG";
constexpr uint8_t kNightDayMax = 3;
constexpr uint16_t kDisconnectWaitMs = 2000;
constexpr uint8_t kPhoneBit = 1;
constexpr uint8_t kSimVolume = 3;
// The event deactivate() waits for. onLinkEvent has to signal this same event, or the wait runs to
// its time-out.
const util::EventGroup::TypeEvent kLinkDown{SppAdapterEvent::classId, SppAdapterEvents::Disconnected, false};

// The assertions count copies of the two header texts, less the terminating zero, so a change to
// either text has to be made here as well.
static_assert(sizeof("QX-BTH-HANDSET-VEXO55-MK5-A") - 1 == 27, "handset identification of 27 characters");
static_assert(sizeof("QX-TELSG-HEADUNIT-TELEPHONY-VEXO55A") - 1 == 35,
              "unit identification of 35 characters");

// "RhpCmdEvent" and the command's name, as the command is logged.
std::string commandName(const RhpCmdEvent& event) {
    const std::string name = event.getEventIdAsStr();
    // 11 is the length of "RhpCmdEvent"; a name that already begins with it is returned unchanged,
    // so the prefix never appears twice.
    return name.compare(0, 11, "RhpCmdEvent") == 0 ? name : "RhpCmdEvent" + name;
}

}  // namespace

RhpDispatcherVexo55::Watcher::Watcher(tarn::armi::IoService& io) : m_timer(io, "RhpPrivacyWatcher") {}

void RhpDispatcherVexo55::Watcher::start(int seconds, std::function<void(bool)> callback) {
    // Stopping first ends a countdown that is still running, so its callback is told of the abort
    // and the new period counts from now.
    m_timer.stop();
    m_timer.start(seconds, [callback = std::move(callback)](bool expired) {
        OSW_debugOut(0, "RhpDispatcherVexo55::%s() timer [%s]", "Watcher", expired ? "timeout" : "aborted");
        if (callback) {
            callback(expired);
        }
    });
}

RhpDispatcherVexo55::RhpDispatcherVexo55(tarn::armi::IoService& io, HfRouter& hfRouter,
                                         SystemEventNotifier& notifier,
                                         ConnectionManagerVexo55& connectionManager,
                                         DeviceSettingAgent& settingAgent)
    : m_io(io),
      m_sppAdapter(kBufferSize, kBufferSize),
      m_rhpEngine(io, m_sppAdapter, m_sppAdapter),
      m_hfRouter(hfRouter),
      m_systemEventNotifier(notifier),
      m_connectionManager(connectionManager),
      m_deviceSettingAgent(settingAgent),
      m_privacyWatcher(io),
      m_link(io, "RhpDispatcherVexo55[bth]") {
    // Only one dispatcher may exist, because get() hands out a single pointer. Throwing here
    // leaves the first one registered, since the destructor of an object whose constructor failed
    // does not run.
    if (m_instance != nullptr) {
        throw std::logic_error("RhpDispatcherVexo55 is already instantiated");
    }
    m_instance = this;
}

RhpDispatcherVexo55::~RhpDispatcherVexo55() {
    // Listening ends before the members are destroyed, so that none of the three emitters is left
    // holding a pointer to this object.
    m_systemEventNotifier.disconnect(this);
    m_rhpEngine.disconnect(this);
    m_sppAdapter.disconnect(this);
    m_instance = nullptr;
}

RhpDispatcherVexo55& RhpDispatcherVexo55::get() {
    // Valid only between construction and destruction of the dispatcher; the method never creates
    // one itself.
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

void RhpDispatcherVexo55::post(std::function<void()> work) {
    // The queued work holds only a weak reference to m_alive, which goes away with the dispatcher.
    // Work that is still queued at that moment finds the reference expired and is dropped instead
    // of using a destroyed object.
    std::weak_ptr<int> alive = m_alive;
    tarn::armi::net::post(m_io, [alive, work = std::move(work)] {
        if (!alive.expired()) {
            work();
        }
    });
}

bool RhpDispatcherVexo55::activate() {
    if (m_sppAdapter.activate(kServiceUuid, "QX APD", "RHP") != BT_STATUS_SUCCESS) {
        OSW_ERROR("spp initialize failed");
        return false;
    }
    // Listening starts before open(), because a handset may connect as soon as the port is open
    // and its Connected event would otherwise be missed.
    m_sppAdapter.connect(this, kName);
    if (m_sppAdapter.open() != BT_STATUS_SUCCESS) {
        OSW_ERROR("spp open failed");
        return false;
    }
    m_rhpEngine.connect(this, kName);
    m_systemEventNotifier.connect(this, kName);
    return true;
}

bool RhpDispatcherVexo55::deactivate() {
    // Commands and system events are cut off first, so none is handled while the link goes down.
    // The adapter stays connected to this listener until the wait is over, as its Disconnected
    // event is what ends the wait.
    m_systemEventNotifier.disconnect(this);
    m_rhpEngine.disconnect(this);
    m_eventGroup.cancel();
    // Armed before close(), since the stack thread may report the disconnection before wait() is
    // reached.
    m_eventGroup.setEvents(false, {kLinkDown});
    const BtStatus status = m_sppAdapter.close();
    // BT_STATUS_BUSY is taken as a disconnection still in progress, and only then is there
    // something to wait for, 2000 ms at the longest. With another status the wait is skipped.
    if (status == BT_STATUS_BUSY && !m_eventGroup.wait(kDisconnectWaitMs)) {
        OSW_ERROR("SPP disconnect failed");
    }
    m_eventGroup.cancel();
    m_sppAdapter.disconnect(this);
    (void)m_sppAdapter.deactivate();
    return status != BT_STATUS_BUSY;
}

void RhpDispatcherVexo55::onEvent(const util::Event& event) {
    switch (event.getClassId()) {
        case SppAdapterEvent::classId:
            onLinkEvent(static_cast<const SppAdapterEvent&>(event).getEventId());
            break;
        case RhpCmdEvent::classId:
            // A service call refused for its full call queue answers the command busy.
            tarn::armi::refuseWhenBusy(
                [this, &event] { onCommand(static_cast<const RhpCmdEvent&>(event)); },
                [this] {
                    OSW_debugOut(0, "RhpDispatcherVexo55::%s() service busy - command refused", "onEvent");
                    respondent().sendInstantRespError();
                });
            break;
        case util::SystemEvent::classId:
            onSystemEvent(event);
            break;
        default:
            break;
    }
}

// Stack thread: the follow-ups run on the event loop. The engine listens to the adapter before
// this dispatcher and reads no line of a new peer before they have run.
void RhpDispatcherVexo55::onLinkEvent(int id) {
    if (id == SppAdapterEvents::Disconnected) {
        // Signalled directly and not through post(): deactivate() blocks its caller, and if that
        // caller is the event loop, posted work could not run until the wait had timed out.
        m_eventGroup.considerEvent(kLinkDown);
        post([this] {
            // The new session makes answers still due from the setting agent obsolete, and
            // clearing m_rhpInitialized makes the next handset identify itself again. Stopping the
            // watcher keeps the 15 second privacy block from carrying over to the next link.
            m_link.newSession();
            m_rhpInitialized = false;
            m_privacyWatcher.stop();
            hu::BtAdapter::get().updateBthConnectionStatus(false);
            if (m_listener != nullptr) {
                m_listener->onRhpDisconnected();
            }
            m_hfRouter.getAudioRouter().onBthRhpConnected(false);
        });
    } else if (id == SppAdapterEvents::Connected) {
        // The new peer's bytes follow this event; the rings are cleared before they can arrive.
        m_sppAdapter.clearRxBuffer();
        m_sppAdapter.clearTxBuffer();
        post([this] {
            m_link.newSession();
            // Diagnosis data received from an earlier peer must not be reported for this one, so
            // it counts as missing until the new handset sends its own.
            m_diagInfoValid = false;
            hu::BtAdapter::get().updateBthConnectionStatus(true);
        });
    }
}

void RhpDispatcherVexo55::onCommand(const RhpCmdEvent& event) {
    const auto id = event.getEventId();
    const util::ParcelCollection& parcels = event.getParcels();
    // The check compares numbers, so the enumerators from RequestRcon to UpdateStatusNotification
    // have to stay in one run that holds the commands needing a handshake. A command refused here
    // is logged and gets no reply.
    if (id >= RhpCmdEvents::RequestRcon && id <= RhpCmdEvents::UpdateStatusNotification &&
        !m_rhpInitialized) {
        LOG("RHP not initialized");
        LOG("%s event received", commandName(event).c_str());
        return;
    }
    switch (id) {
        case RhpCmdEvents::Test:
            respondent().sendInstantRespOk();
            break;
        case RhpCmdEvents::RhpInit:
            handshake(event);
            break;
        case RhpCmdEvents::RequestRcon:
            requestRcon();
            break;
        case RhpCmdEvents::RequestTime:
            sendCurrentTime(true);
            break;
        case RhpCmdEvents::RequestIllumination:
            respondent().sendInstantRespReportIllumination(m_illumination);
            break;
        case RhpCmdEvents::RequestIlluminationNightDay:
            respondent().sendInstantRespReportIlluminationNightDay(m_dayNight);
            break;
        case RhpCmdEvents::RequestIlluminationFunctionBrightness:
            respondent().sendInstantRespReportIlluminationFunctionBrightness(m_brightness);
            break;
        case RhpCmdEvents::RequestSilentModeStatus:
            // The state is kept as a plain int and cast back for the reply. Until the handset has
            // reported a mode, the answer is the initial 2, muteOff.
            respondent().sendInstantRespReportSilentModeStatus(
                static_cast<RhpParam::SilentModeStatus>(m_silentMode));
            break;
        case RhpCmdEvents::NotifySilentModeStatus:
            notifySilentMode(event);
            break;
        case RhpCmdEvents::RequestMicrophoneMuteState:
            break;
        case RhpCmdEvents::NotifyMicrophoneMuteState:
            m_microphoneMute = parcels.get<RhpParam::MicrophoneMuteState>("MicrophoneMuteState");
            LOG("microphone mute state: %d", m_microphoneMute);
            respondent().sendInstantRespOk();
            break;
        case RhpCmdEvents::RequestPrivacyModeStatus:
            respondent().sendInstantRespReportPrivacyModeStatus(
                static_cast<RhpParam::PrivacyModeStatus>(m_privacyMode));
            break;
        case RhpCmdEvents::NotifyPrivacyModeStatus:
            notifyPrivacyMode(event);
            break;
        case RhpCmdEvents::RequestChargingModeStatus:
            respondent().sendInstantRespReportChargingModeStatus(
                static_cast<RhpParam::ChargingModeStatus>(m_chargingMode));
            break;
        case RhpCmdEvents::DiagnosisInformationNotification:
            // The data is copied out of the event, and the flag is set after the copy, so
            // getDiagnosticInformation() does not report data before it is there.
            m_diagInfo = parcels.get<BTHDiagInfo>("BTHDiagInfo");
            LOG("diag info: %s", m_diagInfo.toString().c_str());
            m_diagInfoValid = true;
            respondent().sendInstantRespOk();
            break;
        case RhpCmdEvents::DiagnosisServiceNotification: {
            const auto& result = parcels.get<RhpDiagServiceResult>("RhpDiagServiceResult");
            LOG("diag service result: %s", result.toString().c_str());
            if (m_listener != nullptr) {
                m_listener->onDiagnosticsResult(result);
            }
            respondent().sendInstantRespOk();
            break;
        }
        case RhpCmdEvents::UpdateStatusNotification:
            LOG("RemoteUpdateStatus: %d",
                static_cast<int>(parcels.get<RhpParam::RemoteUpdateStatus>("RemoteUpdateStatus")));
            respondent().sendInstantRespOk();
            break;
        case RhpCmdEvents::Error:
            // The parser yields this event for a set command with the wrong number of elements, so
            // the handset gets an error reply and the link stays up.
            respondent().sendInstantRespError();
            break;
        case RhpCmdEvents::InvalidInit:
            // The parser yields this event when an AT+I= line does not have exactly four elements.
            // Unlike other malformed commands it costs the handset its link.
            LOG("Identification invalid (supposed HU on BTH instance) - disconnecting SPP link");
            (void)m_sppAdapter.close();
            break;
        case RhpCmdEvents::Unknown:
            break;
        default:
            OSW_ASSERT(false && "Unknown RhpCmdEvent id");
    }
    LOG("%s event received", commandName(event).c_str());
}

void RhpDispatcherVexo55::handshake(const RhpCmdEvent& event) {
    const auto& init = event.getParcels().get<RhpInitData>("RhpInitData");
    LOG("RHP Init: %s", init.toString().c_str());
    // All four fields have to match exactly; a handset that announces version "0.6" is
    // disconnected without a reply, and m_rhpInitialized is left as it was.
    if (init.identification != kHandsetIdentification || init.compType != kComponentType ||
        init.protocolVersion != kProtocolVersion || init.compGen != kComponentGeneration) {
        LOG("Identification failed - disconnecting SPP link");
        (void)m_sppAdapter.close();
        return;
    }
    // Set before the diagnosis query goes out, because the handset's answer arrives as a
    // DiagnosisInformationNotification, which onCommand drops while the flag is false. The reply
    // to the init is sent ahead of the query.
    m_rhpInitialized = true;
    RhpInitData unit;
    unit.identification = kUnitIdentification;
    unit.compType = kUnitType;
    unit.protocolVersion = kProtocolVersion;
    unit.compGen = kComponentGeneration;
    respondent().sendInstantRespRhpInit(unit);
    respondent().sendQueryDiagInfo();
    m_hfRouter.getAudioRouter().onBthRhpConnected(true);
}

void RhpDispatcherVexo55::sendCurrentTime(bool instant) {
    const std::time_t now = std::time(nullptr);
    // std::time returns -1 on failure. Zero is refused too, so a clock still at the epoch is not
    // passed on as a time, and in both cases nothing is sent.
    if (now < 1) {
        LOG("errno: %s", std::strerror(errno));
        return;
    }
    util::DateTime dateTime;
    dateTime.setTimeFromSeconds(now);
    LOG("time: %s", dateTime.toString().c_str());
    // True answers the handset's own AT+TIME? query; false is the unasked report after the system
    // time has changed.
    if (instant) {
        respondent().sendInstantRespReportTime(dateTime);
    } else {
        respondent().sendUnsolicitedRespReportTime(dateTime);
    }
}

void RhpDispatcherVexo55::notifySilentMode(const RhpCmdEvent& event) {
    const int value = event.getParcels().get<RhpParam::SilentModeStatus>("SilentModeStatus");
    LOG("silence mode: %d", value);
    // bthMute (0) and carMute (1) both silence the handset's audio, while muteOff (2) and an
    // unknown word, which arrives as 3, lift the silence.
    m_hfRouter.getAudioRouter().setBthSilent(value == RhpParam::bthMute || value == RhpParam::carMute);
    m_silentMode = value;
    respondent().sendInstantRespOk();
}

void RhpDispatcherVexo55::notifyPrivacyMode(const RhpCmdEvent& event) {
    const int value = event.getParcels().get<RhpParam::PrivacyModeStatus>("PrivacyModeStatus");
    LOG("privacy mode: %d", value);
    // A change is accepted only if none was accepted in the last 15 seconds and no call is up. For
    // example, PRIVACY_ON at 0 s is taken and starts the block; PRIVACY_OFF at 5 s is ignored and
    // m_privacyMode stays 1.
    if (m_privacyWatcher.isActive()) {
        LOG("privacy blocked (15s) - privacy mode changing not allowed, current privacy[%d]", m_privacyMode);
    } else if (m_hfRouter.isAnyCall()) {
        LOG("call active - privacy mode changing not allowed, current privacy[%d]", m_privacyMode);
    } else {
        m_privacyWatcher.start(kPrivacyBlockSeconds, [](bool) {
            OSW_debugOut(0, "RhpDispatcherVexo55::%s() privacy mode changing blockage released",
                         "operator()");
        });
        m_privacyMode = value;
        // Tells the rest of the unit about the new mode. This object is entered as origin and
        // sender so that onSystemEvent recognises the event as its own and does not report it a
        // second time. An unknown word, value 2, is emitted as false.
        util::SystemEvent changed(util::SystemEvents::privacyMode, this);
        changed.setSender(this);
        changed.getParcels().add<bool>("mode") = value == RhpParam::privacyOn;
        m_systemEventNotifier.emitEvent(changed);
    }
    // OK only confirms receipt, also for a refused change. The report that follows carries the
    // mode really in force, which is how the handset learns of a refusal.
    respondent().sendInstantRespOk();
    respondent().sendUnsolicitedRespReportPrivacyModeStatus(
        static_cast<RhpParam::PrivacyModeStatus>(m_privacyMode));
}

void RhpDispatcherVexo55::requestRcon() {
    if (m_connectionManager.getDeviceConnectionState() != util::ConnectionState::connected) {
        LOG("no device connected");
        respondent().sendInstantRespOk();
        return;
    }
    const bt::BtAddress address = m_connectionManager.getDeviceAddress();
    // Only the lowest bit of the connection mode decides: mode 3 has it set and gives connPhone,
    // mode 2 does not and gives connNad.
    const auto type = (static_cast<uint8_t>(m_connectionManager.getConnectionMode()) & kPhoneBit) != 0
                          ? RhpParam::connPhone
                          : RhpParam::connNad;
    LOG("dev[%s]type[%d]", address.toString().c_str(), static_cast<int>(type));
    // An address from this pool has no stored volume settings to ask for here, so the reply goes
    // out at once with a fixed name and volume 3 in both directions.
    if (address.isTarnPoolAddress()) {
        LOG("NAD connected - send/received volume is 0");
        respondent().sendInstantRespRemotelyConnected(
            RhpConnStatus(address, "SIM Card", type, kSimVolume, kSimVolume));
        return;
    }
    // Taken once, before the first request, and used for both answers. If the tag were read again
    // in the inner step, a handset that connected in between could receive the reply to its
    // predecessor's query.
    const util::RequestTag session = m_link.sessionTag();
    // The two volumes are fetched one after the other, and the reply is sent only when both are
    // known. Element 2 of a result is the value and element 3 the status; if either request fails,
    // the handset gets a plain OK without connection data.
    m_deviceSettingAgent.getSetting(
        address, rdp::DeviceSetting::sendVolume,
        m_link.bind(
            session, "send volume",
            [this, session, address, type](const DeviceSettingAgent::SettingResult& send) {
                OSW_debugOut(0, "RhpDispatcherVexo55::%s() getSetting[sendVolume][%s]", "operator()",
                             util::toString(std::get<3>(send)));
                if (std::get<3>(send) != util::Status::success) {
                    respondent().sendInstantRespOk();
                    return;
                }
                const auto sendVolume = static_cast<uint8_t>(std::get<2>(send));
                m_deviceSettingAgent.getSetting(
                    address, rdp::DeviceSetting::receiveVolume,
                    m_link.bind(
                        session, "receive volume",
                        [this, address, type, sendVolume](const DeviceSettingAgent::SettingResult& receive) {
                            OSW_debugOut(0, "RhpDispatcherVexo55::%s() getSetting[receiveVolume][%s]",
                                         "operator()", util::toString(std::get<3>(receive)));
                            if (std::get<3>(receive) != util::Status::success) {
                                respondent().sendInstantRespOk();
                                return;
                            }
                            respondent().sendInstantRespRemotelyConnected(
                                RhpConnStatus(address, m_connectionManager.getDeviceName(), type, sendVolume,
                                              static_cast<uint8_t>(std::get<2>(receive))));
                        }));
            }));
}

void RhpDispatcherVexo55::onSystemEvent(const util::Event& event) {
    const auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
    OSW_ASSERT(sysEv);
    // The dispatcher emits privacy events on the notifier it also listens to; without this test
    // its own change would come back and be reported again.
    if (sysEv->getOrigin() == this || sysEv->getSender() == this) {
        return;
    }
    switch (sysEv->getSystemEventId()) {
        case util::SystemEvents::timeActualized:
            LOG("System time actualized");
            sendCurrentTime(false);
            break;
        case util::SystemEvents::privacyMode: {
            const bool mode = sysEv->getParcels().get<bool>("mode");
            LOG("privacy mode changed[%d]", mode);
            // The event carries only on or off, so privacyOther cannot arise here. This path skips
            // the 15 second block and the call check, which apply to changes the handset asks for.
            m_privacyMode = mode ? RhpParam::privacyOn : RhpParam::privacyOff;
            respondent().sendUnsolicitedRespReportPrivacyModeStatus(
                static_cast<RhpParam::PrivacyModeStatus>(m_privacyMode));
            break;
        }
        default:
            break;
    }
}

uint8_t RhpDispatcherVexo55::keypadTest(KeypadTestAction action) {
    static const RhpParam::DiagService services[] = {RhpParam::key, RhpParam::keytest, RhpParam::delKeytest};
    const auto index = static_cast<std::size_t>(action);
    // The action is the index: 0 sends key, 1 keytest and 2 delKeytest. A value outside that range
    // sends nothing and returns 1; a negative one becomes a huge index and is caught by the same
    // test.
    return index < 3 ? respondent().sendQueryDiagService(services[index], 0, 0, 0) : 1;
}

uint8_t RhpDispatcherVexo55::getChargingState() {
    return respondent().sendQueryDiagService(RhpParam::batteryCharging, 0, 0, 0);
}

uint8_t RhpDispatcherVexo55::illuminationTest(uint8_t function, uint8_t search, uint8_t mask) {
    // The order changes on the way: the mask goes first, then the function and the search value.
    return respondent().sendQueryDiagService(RhpParam::illumination, mask, function, search);
}

uint8_t RhpDispatcherVexo55::startAudioTest(bool start) {
    // Both cases send a query: true selects audioTestTelsg (5), false audioTest (4).
    return respondent().sendQueryDiagService(start ? RhpParam::audioTestTelsg : RhpParam::audioTest, 0, 0, 0);
}

uint8_t RhpDispatcherVexo55::stopAllTests() {
    // There is no stop command per test; a remote reset of the default kind ends them.
    return respondent().sendCommandRemoteReset(RhpParam::resetDefault);
}

uint8_t RhpDispatcherVexo55::sendAtCommand(const std::string& line) {
    return respondent().sendAtCommand(line);
}

uint8_t RhpDispatcherVexo55::triggerLogFileWrite(const std::string& reason) {
    return respondent().sendCommandTriggerForLogging(reason);
}

void RhpDispatcherVexo55::setupIlluminationParameters(uint8_t nightDay, uint8_t dimMode, uint8_t level,
                                                      uint8_t functionLevel) {
    (void)dimMode;
    // Values above 3 are limited to 3, so 7 is stored and sent as 3.
    const uint8_t dayNight = nightDay < kNightDayMax ? nightDay : kNightDayMax;
    // Only values that differ from the stored ones are sent. From the initial 3, 255 and 255, a
    // call with night/day 1, level 255 and function level 80 sends two reports and leaves the
    // level out.
    if (m_rhpInitialized) {
        if (dayNight != m_dayNight) {
            respondent().sendUnsolicitedRespReportIlluminationNightDay(dayNight);
        }
        if (level != m_illumination) {
            respondent().sendUnsolicitedRespReportIllumination(level);
        }
        if (functionLevel != m_brightness) {
            respondent().sendUnsolicitedRespReportIlluminationFunctionBrightness(functionLevel);
        }
    }
    // Stored even without a handshake, so that a handset connecting later reads the current values
    // with its own queries.
    m_dayNight = dayNight;
    m_illumination = level;
    m_brightness = functionLevel;
}

bool RhpDispatcherVexo55::getDiagnosticInformation(BTHDiagInfo& info) {
    // The adapter is asked directly because m_diagInfoValid is cleared only on the next connection
    // and stays true after a disconnect. On false, info is left untouched.
    if (m_sppAdapter.getConnectionState() != util::ConnectionState::connected || !m_diagInfoValid) {
        return false;
    }
    info = m_diagInfo;
    return true;
}

BtStatus RhpDispatcherVexo55::disconnectBthDevice() {
    // The status may be BT_STATUS_BUSY while the link is still closing; the state is reset later,
    // when the Disconnected event arrives.
    const BtStatus status = m_sppAdapter.close();
    LOG("[%s]", bt::btStatusToString(status));
    return status;
}
