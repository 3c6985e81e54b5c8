/*
 * Runs the life cycle of the head unit's RDP link and routes incoming events to their handlers.
 * The constructor builds the proxies and timers; activate then opens the serial port, the engine
 * and the permitted modem and phone services, and deactivate takes them down again. Link events
 * arrive on the stack thread and are mostly posted to the event loop, while commands pass a busy
 * check first. Two guards keep late work out: the m_alive token for the dispatcher's own life and
 * the m_link session for one head-unit connection. A lost link resets the per-connection state, so
 * the next head unit starts afresh.
 */
#include "hu/src/RdpDispatcherVexo55.h"
#include "hu/src/RdpDispatcherLog.h"

#include "bt/BtEvents.h"
#include "hu/src/HuBtAdapter.h"
#include "hu/src/RdpCmdEvent.h"
#include "hu/src/spp/SppAdapterEvent.h"
#include "proxies/NadEvents.h"
#include "util/event/SystemEvent.h"

// Set by the constructor and cleared by the destructor, so get() works only between the two.
RdpDispatcherVexo55* RdpDispatcherVexo55::m_instance = nullptr;

namespace {

constexpr const char* kName = "RdpDispatcherVexo55";
// The two ids are given to the service adapters and come back in the service callbacks, where
// onServiceEvent uses them to tell modem events from phone events.
constexpr int kNadId = 0;
constexpr int kPhoneId = 1;
constexpr uint16_t kDisconnectWaitMs = 2000;
constexpr int kPinReenterSeconds = 80;
// One constant serves both sides of the wait: deactivate waits for this event and onLinkEvent
// reports it, and the two must match.
const util::EventGroup::TypeEvent kLinkDown{SppAdapterEvent::classId, SppAdapterEvents::Disconnected, false};

// For logging. The bits are compared as a whole value, so both permissions together need a case of
// their own.
const char* modesName(util::ConnectionMode mode) {
    switch (static_cast<uint8_t>(mode)) {
        case RdpDispatcherVexo55::kPhoneBit:
            return "phone";
        case RdpDispatcherVexo55::kNadBit:
            return "nad";
        case RdpDispatcherVexo55::kPhoneBit | RdpDispatcherVexo55::kNadBit:
            return "phone|nad";
        default:
            return "none";
    }
}

}  // namespace

// Only builds the objects: the serial port and both services stay closed until activate, which
// also learns the permitted modes.
RdpDispatcherVexo55::RdpDispatcherVexo55(tarn::armi::IoService& io,
                                         ConnectionManagerVexo55& connectionManager, HfRouter& hfRouter,
                                         PbapRouter& pbapRouter, MapRouter& mapRouter,
                                         DeviceSettingAgent& settingAgent, SystemEventNotifier& notifier,
                                         VariantCoding& variantCoding, DiagnosticProxy& diagnostic)
    : RdpDispatcher(io, hfRouter, pbapRouter, mapRouter, notifier, variantCoding, diagnostic),
      m_io(io),
      m_phoneAdapter(this, kPhoneId, "RdpDisp->PhAdapter", io, "/tmp/PhoneService_PhoneAdapter"),
      m_nadAdapter(this, kNadId, "RdpDisp->NadAdapter", io, "/tmp/NadService_NadAdapter"),
      m_connectionManager(connectionManager),
      m_deviceSettingAgent(settingAgent),
      m_link(io, "RdpDispatcherVexo55[hu]"),
      m_search(io, "RdpDispatcherVexo55[search]"),
      m_simIdInitTimer(io, "simIdInit"),
      m_simIdSysTimer(io, "simIdSys"),
      m_rsapReadyTimer(io, "rsapReady"),
      m_legacyPairingTimer(io, "legacyPairing"),
      m_privacyChangeTimer(io, "privacyChange"),
      m_pinReenterTimer(io, "pinReenter") {
    if (m_instance != nullptr) {
        // A constructor that throws does not run this class's destructor, so m_instance goes on
        // pointing to the first dispatcher.
        throw std::logic_error("RdpDispatcherVexo55 is already instantiated");
    }
    m_instance = this;
    // The search's session ends where the cancelled one's end does not come within the bound: a
    // Cancelled that comes later is of that session.
    m_search.setGiveUp([this] {
        // Remembers that the old search still owes a Cancelled, so that it is not taken for the
        // end of a search started in the new session.
        m_searchCancelOwed = true;
        m_search.newSession();
    });
}

RdpDispatcherVexo55::~RdpDispatcherVexo55() {
    // Replies the proxies complete while closing must not reach a half-destroyed dispatcher.
    m_alive.reset();
    m_simIdInitTimer.stop();
    m_simIdSysTimer.stop();
    // The dispatcher is taken off the event sources before the services close, so that no event
    // reaches it during its destruction.
    m_systemEventNotifier.disconnect(listener());
    m_rdpEngine.disconnect(listener());
    m_sppAdapter.disconnect(listener());
    if (allowed(kNadBit) && m_nadAdapter.isOpen()) {
        LOG("disconnect from nad adapter service");
        m_nadAdapter.close();
    }
    if (allowed(kPhoneBit) && m_phoneAdapter.isOpen()) {
        LOG("disconnect from phone adapter service");
        m_phoneAdapter.close();
    }
    m_instance = nullptr;
}

RdpDispatcherVexo55& RdpDispatcherVexo55::get() {
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

void RdpDispatcherVexo55::post(std::function<void()> work) {
    // Holds the token weakly: work queued before deactivate replaced m_alive, or before the
    // destructor released it, is dropped when the loop reaches it. The work may therefore capture
    // this, but must not count on being run.
    std::weak_ptr<int> alive = m_alive;
    tarn::armi::net::post(m_io, [alive, work = std::move(work)] {
        if (!alive.expired()) {
            work();
        }
    });
}

// Goes step by step, and the first step that fails ends the sequence with false. Steps already
// done are not undone here. With no permitted mode nothing is opened and only the SAP reconnect
// setting is stored.
bool RdpDispatcherVexo55::activate(const std::string& acLocation, util::ConnectionMode mode,
                                   bool noPairingRestrictions, bool sapReconnect) {
    m_sapReconnectEnabled = sapReconnect;
    bool result = false;
    if (static_cast<uint8_t>(mode) == 0) {
        LOG("allowed modes - none");
    } else {
        m_noPairingRestrictions = noPairingRestrictions;
        m_allowedModes = mode;
        m_connectionManager.registerListener(this);
        // The location has to be set before the list is loaded from it in the next call.
        m_connectionManager.setAutoConnectFileLocation(acLocation);
        (void)m_connectionManager.loadAutoConnectList();
        if (m_sppAdapter.activate(nullptr, "Dev A", "RDP") != BT_STATUS_SUCCESS) {
            OSW_ERROR("spp initialize failed");
        } else {
            // Listening starts before the port is opened, so that a connection made right away is
            // not missed.
            m_sppAdapter.connect(listener(), kName);
            if (m_sppAdapter.open() != BT_STATUS_SUCCESS) {
                OSW_ERROR("spp open failed");
            } else {
                m_rdpEngine.connect(listener(), kName);
                // This chain opens both services: when the modem's opens, its condition is false
                // and the evaluation goes on to the phone's. A service that is not permitted is
                // skipped and is no failure.
                if (allowed(kNadBit) && !m_nadAdapter.open()) {
                    LOG("nad proxy connection failed");
                } else if (allowed(kPhoneBit) && !m_phoneAdapter.open()) {
                    LOG("phone proxy connection failed");
                } else {
                    m_systemEventNotifier.connect(listener(), kName);
                    // With the modem permitted, its notifications are turned on and SIM changes
                    // arrive as events. With the phone alone no such event will come, so
                    // diagnostics is told once that no SIM is inserted.
                    if (allowed(kNadBit)) {
                        LOG("enableNotificationToHuService()");
                        m_nadAdapter.proxy()->enableNotificationToHuService(true);
                    } else if (static_cast<uint8_t>(mode) == kPhoneBit) {
                        LOG("updateNadStatus: simInserted[false]");
                        util::ParcelCollection status;
                        status.add<bool>("simInserted") = false;
                        m_diagnostic.updateNadStatus(status);
                    }
                    result = true;
                }
            }
        }
    }
    if (allowed(kPhoneBit) && m_phoneAdapter.isOpen()) {
        // Fills the device cache at the start and brings the auto-connect list into line with the
        // devices the phone service knows.
        requestRemoteDevices();
    }
    LOG("[%d] allowedModes[%s] sapReconnectEnabled[%d]", result, modesName(m_allowedModes),
        m_sapReconnectEnabled);
    return result;
}

void RdpDispatcherVexo55::requestRemoteDevices() {
    // Passes false because this read serves the dispatcher itself and must not depend on a head
    // unit being connected.
    requestRemoteDevices(false, [this](const DeviceList& devices) {
        m_remoteDevices = devices;
        std::vector<bt::BtAddress> addresses;
        for (const auto& device : m_remoteDevices) {
            addresses.push_back(device.address);
        }
        (void)m_connectionManager.synchronizeAutoConnectDeviceList(addresses);
    });
}

// The order matters: events and timers are stopped first, then pending answers are made void, then
// the services and the port are closed. The adapter's listener stays connected until the link is
// down, because the end of the wait below is reported through it.
void RdpDispatcherVexo55::deactivate() {
    m_pinReenterTimer.stop();
    m_privacyChangeTimer.stop();
    m_systemEventNotifier.disconnect(listener());
    m_connectionManager.removeListener(this);
    m_rdpEngine.disconnect(listener());
    // Answers still pending when the services are closed are dropped.
    m_alive = std::make_shared<int>(0);
    m_link.newSession();
    m_nadAdapter.close();
    m_phoneAdapter.close();
    m_eventGroup.cancel();
    // The wait is armed before close is called, since the Disconnected event comes from the stack
    // thread and could otherwise arrive unseen.
    m_eventGroup.setEvents(false, {kLinkDown});
    // Busy is taken as a link still going down, and only then is there a wait, of at most 2000 ms.
    // Any other status goes straight on.
    if (m_sppAdapter.close() == BT_STATUS_BUSY && !m_eventGroup.wait(kDisconnectWaitMs)) {
        OSW_ERROR("SPP disconnect failed");
    }
    m_eventGroup.cancel();
    m_sppAdapter.disconnect(listener());
    (void)m_sppAdapter.deactivate();
    m_sapReconnectEnabled = false;
}

BtStatus RdpDispatcherVexo55::disconnectHuDevice() {
    // Does not wait for the link to go down, as deactivate does; the follow-up work runs when the
    // Disconnected event arrives.
    const BtStatus status = m_sppAdapter.close();
    LOG("[%s]", bt::btStatusToString(status));
    return status;
}

// The class id decides which type an event is cast to, so the static casts hold only as long as
// these ids are unique. Commands alone go through the busy check, since they are the ones with a
// head unit waiting for a reply.
void RdpDispatcherVexo55::onEvent(const util::Event& event) {
    switch (event.getClassId()) {
        case SppAdapterEvent::classId:
            onLinkEvent(static_cast<const SppAdapterEvent&>(event).getEventId());
            break;
        case RdpCmdEvent::classId:
            unlessBusy([this, &event] { onCommand(static_cast<const RdpCmdEvent&>(event)); });
            break;
        case util::SystemEvent::classId:
            onSystemEvent(event);
            break;
        default:
            break;
    }
}

void RdpDispatcherVexo55::unlessBusy(const std::function<void()>& work) {
    // The work refers to the caller's event by reference and must be finished before this call
    // returns; it cannot be kept for later. When it is refused, the head unit gets a "not allowed"
    // answer and is not left waiting.
    tarn::armi::refuseWhenBusy(work, [this] {
        LOG_IN("unlessBusy", "service busy - command refused");
        respondent().sendInstantRespRerr(RdpRespondent::rerrNotAllowed);
    });
}

// Stack thread: only the event-group mark and the clearing of the rings run here; the rest runs
// on the event loop. The engine listens to the adapter first and reads no line of a new peer
// before these follow-ups have run.
void RdpDispatcherVexo55::onLinkEvent(int id) {
    if (id == SppAdapterEvents::Disconnected) {
        // Marked directly and not through post: deactivate blocks in its wait, and if it does so
        // on the event loop, a posted mark could not run until the wait had timed out.
        m_eventGroup.considerEvent(kLinkDown);
        post([this] { onLinkDown(); });
    } else if (id == SppAdapterEvents::Connected) {
        // Cleared here, before onLinkUp is queued, so that bytes left from the previous peer are
        // gone before anything of the new one is handled.
        m_sppAdapter.clearRxBuffer();
        m_sppAdapter.clearTxBuffer();
        post([this] { onLinkUp(); });
    }
}

void RdpDispatcherVexo55::onLinkDown() {
    // Nothing answered from now on reaches the next head unit; a search of this one ends.
    m_link.newSession();
    cutSearch();
    // Commands such as AT+RDEL= are refused with an error from now on, until the next head unit
    // has initialized RDP.
    m_rdpInitialized = false;
    m_pairingPending = false;
    m_deauthorizationPending = false;
    m_deletionPending = false;
    m_simDataDeletionPending = false;
    m_pairedPhonesDeletionPending = false;
    // Together with the cleared flags above this drops a running "all" deletion: a reply that
    // still comes finds kNoStatus and sends no +RDEL to the next head unit.
    m_deletionFailed = kNoStatus;
    m_externalAuthPending = false;
    m_indicatorsEnabled = false;
    m_simIdPhaseDone = false;
    m_inquiryWaiting = false;
    m_connectedBeforeInit = false;
    m_systemEvents.clear();
    m_simIdInitTimer.stop();
    m_simIdSysTimer.stop();
    m_rsapReadyTimer.stop();
    m_legacyPairingTimer.stop();
    m_legacyPairingAddress = bt::BtAddress();
    m_legacyPairingPin.clear();
    m_lastConnecting = bt::BtAddress();
    m_lastConnType = RdpParam::noHandsFree;
    // Without pairing restrictions the unit is visible to others only while no head unit is
    // linked; onLinkUp sets it back to connectable. The auto-connect cycle is stopped before the
    // forced disconnection below, so that it does not start another connection.
    if (m_noPairingRestrictions) {
        LOG("enable visibility");
        (void)hu::BtAdapter::get().setAccessibleMode(bt::AccessibilityMode::GeneralAccessible);
    }
    (void)m_connectionManager.stopAutoConnect();
    (void)m_connectionManager.disconnectDevice(true);
    m_diagnostic.updateBtHuStatus(false, 0);
    m_hfRouter.getAudioRouter().onHuRdpConnected(false);
}

void RdpDispatcherVexo55::onLinkUp() {
    m_link.newSession();
    m_connectedBeforeInit = false;
    m_suppressRconNone = false;
    // A device connection left from the previous head unit may still be ending. Its result does
    // not belong to the new session, so the flag holds back the +RCON it would cause.
    if (m_connectionManager.getDeviceConnectionState() != util::ConnectionState::disconnected) {
        LOG("previous conn disconnecting - do not send [+RCON:none/failed]");
        m_suppressRconNone = true;
    }
    if (m_noPairingRestrictions) {
        LOG("disable visibility");
        (void)hu::BtAdapter::get().setAccessibleMode(bt::AccessibilityMode::GeneralConnectable);
    }
    m_diagnostic.updateBtHuStatus(true, 0);
}

void RdpDispatcherVexo55::onSystemEvent(const util::Event& event) {
    const auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
    OSW_ASSERT(sysEv);
    // The dispatcher listens on the same bus it sends to; its own events are skipped so that it
    // does not react to itself.
    if (sysEv->getOrigin() == this) {
        return;
    }
    LOG("id[%s]", sysEv->getEventIdAsStr());
    const util::ParcelCollection& parcels = sysEv->getParcels();
    switch (sysEv->getSystemEventId()) {
        case util::SystemEvents::privacyMode:
            // A head unit that negotiated version 2.0 gets no handling of privacy changes; for the
            // other versions the new mode is passed on.
            if (m_negotiatedVersion == v2_0) {
                LOG("RdpVersion::v2_0 - privacy mode changing not handled");
            } else {
                onPrivacyModeChangedEvent(parcels.get<bool>("mode"));
            }
            break;
        case util::SystemEvents::pbapRouterCalllistsReady:
            onPbapRouterCalllistsReadyEvent(parcels.get<bool>("status"));
            break;
        case util::SystemEvents::pbapRouterPhonebookReady:
            onPbapRouterPhonebookReadyEvent(parcels.get<bool>("status"));
            break;
        case util::SystemEvents::mapRouterReady:
            onMapRouterReadyEvent(parcels.get<bool>("status"));
            break;
        case util::SystemEvents::callStatus:
            onCallStatusChangedEvent(parcels.get<bool>("status"));
            break;
        default:
            break;
    }
}

// Only logged, as is a lost service connection below; neither one starts a reconnection or changes
// the state here.
void RdpDispatcherVexo55::onServiceConnectionError(int id, const std::error_code& ec) {
    LOG("id[%d], error[%s]", id, ec.message().c_str());
}

void RdpDispatcherVexo55::onServiceDisconnected(int id) {
    LOG("id[%d]", id);
}

void RdpDispatcherVexo55::onServiceEvent(int id, const util::Event& event) {
    LOG("id[%d]", id);
    if (id == kNadId) {
        onNadServiceEvent(event);
    } else if (id == kPhoneId) {
        onPhServiceEvent(event);
    }
}

void RdpDispatcherVexo55::onNadServiceEvent(const util::Event& event) {
    // Other event classes are dropped before the cast, so a failed cast below means that an event
    // carries the wrong class id.
    if (event.getClassId() != nad::ConnectionEvent::classId) {
        return;
    }
    const auto* ev = dynamic_cast<const nad::ConnectionEvent*>(&event);
    OSW_ASSERT(ev != nullptr);
    LOG("nad event received id[%d]", static_cast<int>(ev->getEventId()));
    LOG("event: %s", ev->toString().c_str());
    switch (ev->getEventId()) {
        case nad::ConnectionEvents::EventIdSimStateChanged:
            onSimStateChanged(ev->getParcels().get<nad::SimState>("state"));
            break;
        case nad::ConnectionEvents::EventIdLocalSimPresenceChanged:
            onLocalSimPresenceChanged(ev->getParcels().get<nad::SimPresence>("status"));
            break;
        case nad::ConnectionEvents::EventIdSimIdReady:
            onSimIdReady(ev->getParcels().get<std::string>("identity"),
                         ev->getParcels().get<bool>("isRemote"));
            break;
        case nad::ConnectionEvents::EventIdNewLocalSim:
            onNewLocalSim();
            break;
        case nad::ConnectionEvents::EventIdRsapReady: {
            // Read before the flag is set, so that onPhaseEnded runs for the first RsapReady
            // alone; a repeated one just stops the timer again. onLinkDown does not clear
            // m_rsapReady, so the modem stays ready for the next head unit.
            const bool ended = !m_rsapReady;
            m_rsapReady = true;
            m_rsapReadyTimer.stop();
            if (ended) {
                onPhaseEnded();
            }
            break;
        }
        case nad::ConnectionEvents::EventIdPinReenter: {
            const auto state = m_connectionManager.getDeviceConnectionState();
            if (state == util::ConnectionState::connected || state == util::ConnectionState::connecting) {
                LOG("PIN reentering while dev connecting/connected - disconnect");
                // A repeated event starts the 80 seconds anew with the device connected at that
                // time.
                m_pinReenterTimer.stop();
                // Taken before the disconnection is requested, while the connection manager still
                // has the device as its current one.
                m_pinReenterAddress = m_connectionManager.getDeviceAddress();
                m_pinReenterTimer.start(kPinReenterSeconds, [](bool expired) {
                    OSW_debugOut(0, "RdpDispatcherVexo55::%s() PIN reentering - %s", "pinReenter",
                                 expired ? "timeout" : "cancelled");
                });
                (void)m_connectionManager.disconnectDevice(true);
            } else {
                LOG("PIN reentering while dev not connected - ignore");
            }
            break;
        }
        default:
            break;
    }
}

// Pairing requests and inquiry events go on to their handlers, while connection events of the
// phone service are only logged at this point.
void RdpDispatcherVexo55::onPhServiceEvent(const util::Event& event) {
    switch (event.getClassId()) {
        case bt::ConnectionEvent::classId: {
            const auto* aclEv = dynamic_cast<const bt::ConnectionEvent*>(&event);
            OSW_ASSERT(aclEv != nullptr);
            LOG("Conn event: %s", aclEv->toString().c_str());
            break;
        }
        case bt::PairingReqEvent::classId: {
            const auto* pairEv = dynamic_cast<const bt::PairingReqEvent*>(&event);
            OSW_ASSERT(pairEv != nullptr);
            onPhServPairingEvent(*pairEv);
            break;
        }
        case bt::BtInquiryEvent::classId: {
            const auto* inquiryEv = dynamic_cast<const bt::BtInquiryEvent*>(&event);
            OSW_ASSERT(inquiryEv != nullptr);
            LOG("Inquiry event: %s", inquiryEv->toString().c_str());
            onPhServInquiryEvent(*inquiryEv);
            break;
        }
        default:
            break;
    }
}
