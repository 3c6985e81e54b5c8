// The head-unit adapter service: construction, method table, activation, event relaying and
// the listener operations.
#include "hu/src/HuAdapterServiceVexo55.h"

#include <stdexcept>

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"

// The format must be a string literal, because it is joined to the prefix at compile time. The ##
// drops the comma when there are no arguments. In activate(), LOG("[%d]", 1) prints
// "HuAdapterServiceVexo55::activate() [1]".
#define LOG(fmt, ...) OSW_debugOut(0, "HuAdapterServiceVexo55::%s() " fmt, __func__, ##__VA_ARGS__)

// Set by the constructor and cleared by the destructor; get() relies on it in between.
HuAdapterServiceVexo55* HuAdapterServiceVexo55::m_instance = nullptr;

// Passing the adapter through firstInstance() puts the single-instance check into the first base's
// initializer. Bases are built in the order of the class's base list, not of this list, so
// HuAdapterService must stay ahead of the armi service there.
HuAdapterServiceVexo55::HuAdapterServiceVexo55(tarn::armi::Acceptor& acceptor, hu::BtAdapter& adapter,
                                               ConnectionManagerVexo55& connectionManager,
                                               RhpDispatcherVexo55& rhp, RdpDispatcherVexo55& rdp,
                                               HfRouter& hfRouter, PbapRouter& pbapRouter,
                                               MapRouter& mapRouter, SystemEventNotifier& notifier,
                                               HandsetProxy& handset, DiagnosticProxy& diagnostic,
                                               tarn::armi::IoService& io)
    : HuAdapterService(firstInstance(adapter), notifier, diagnostic),
      tarn::armi::Service<HuAdapterInterface>(acceptor),
      m_phoneAdapter(this, 0, "HuAdaper->PhAdapter", io, PhoneAdapterInterface::socketPath),
      m_connectionManager(connectionManager),
      m_rhpDispatcher(rhp),
      m_rdpDispatcher(rdp),
      m_hfRouter(hfRouter),
      m_pbapRouter(pbapRouter),
      m_mapRouter(mapRouter),
      m_handsetProxy(handset),
      m_keypadTimer(io, "keypadTest"),
      m_chargingTimer(io, "chargingState") {
    // Assigned once the members are built, so an exception from one of their constructors leaves
    // the pointer null.
    m_instance = this;
    // The lambda captures this while the adapter is only borrowed, so the destructor has to take
    // the handler out again.
    m_btAdapter.setBthDisconnectHandler([this]() { return onBthDeviceDisconnect(); });

    // One call of a method at a time, whichever client makes it (115 for the others).
    using Self = HuAdapterInterface;
    const auto all = tarn::armi::BusyScope::kAllClients;
    // The member parameter is auto because each method has its own pointer type. The lambda also
    // gives every registration the same busy scope.
    const auto reg = [this, all](const char* name, auto member) {
        registerMethod(makeFullyQualifiedName(name), member, all);
    };
    // The strings are the names under which clients call, so renaming a C++ method must not change
    // them.
    reg("getLocalDeviceAddress", &Self::getLocalDeviceAddress);
    reg("getLocalDeviceName", &Self::getLocalDeviceName);
    reg("setLocalDeviceName", &Self::setLocalDeviceName);
    reg("setDovrelDeviceName", &Self::setDovrelDeviceName);
    reg("startHuDevicePairing", &Self::startHuDevicePairing);
    reg("getNumberOfPairedDevices", &Self::getNumberOfPairedDevices);
    reg("getPairedDeviceInformation", &Self::getPairedDeviceInformation);
    reg("deletePairingWithHU", &Self::deletePairingWithHU);
    reg("deletePairingWithMobilePhones", &Self::deletePairingWithMobilePhones);
    reg("enablePrivacyMode", &Self::enablePrivacyMode);
    reg("isPrivacyModeEnabled", &Self::isPrivacyModeEnabled);
    reg("getBTHIdentificationData", &Self::getBTHIdentificationData);
    reg("bthStartAudioTest", &Self::bthStartAudioTest);
    reg("bthIsAudioTestActive", &Self::bthIsAudioTestActive);
    reg("bthKeypadTest", &Self::bthKeypadTest);
    reg("bthIlluminationTest", &Self::bthIlluminationTest);
    reg("bthGetChargingState", &Self::bthGetChargingState);
    reg("bthEnableChargingAfterBussleep", &Self::bthEnableChargingAfterBussleep);
    reg("bthStopAllTests", &Self::bthStopAllTests);
    reg("bthSendAtCommand", &Self::bthSendAtCommand);
    reg("setIlluminationData", &Self::setIlluminationData);
    reg("bthTriggerLogFileWrite", &Self::bthTriggerLogFileWrite);
    reg("getRssiAndLinkQuality", &Self::getRssiAndLinkQuality);
    reg("getBthPresence", &Self::getBthPresence);
    reg("resetUserData", &Self::resetUserData);
}

// Returns its argument unchanged, which lets the check sit inside a constructor initializer. It
// runs before the object exists, so it may use only static state such as m_instance.
hu::BtAdapter& HuAdapterServiceVexo55::firstInstance(hu::BtAdapter& adapter) {
    // Checked before the service takes the acceptor over: a second instance leaves the first untouched.
    OSW_debugOut(0, "HuAdapterServiceVexo55::%s() ", "HuAdapterServiceVexo55");
    if (m_instance) {
        throw std::logic_error("HuAdapterServiceVexo55 is already instantiated");
    }
    return adapter;
}

HuAdapterServiceVexo55::~HuAdapterServiceVexo55() {
    // Dropped before anything else, so a handler that watches this token finds it gone before the
    // callbacks below are cleared.
    m_alive.reset();
    m_btAdapter.setBthDisconnectHandler(nullptr);
    // The pending completions are dropped without being called, so a request still waiting gets no
    // answer from here.
    m_pendingMobilePairingDeletion = nullptr;
    m_pendingKeypadTest = nullptr;
    m_pendingChargingState = nullptr;
    m_rssiDone = nullptr;
    // A rejected second object never gets here, because no destructor runs for an object whose
    // constructor threw.
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

// Valid only while an instance exists; the assertion guards against calls before construction or
// after destruction.
HuAdapterServiceVexo55& HuAdapterServiceVexo55::get() {
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

bool HuAdapterServiceVexo55::hasMode(util::ConnectionMode bit) const {
    // A mask test rather than ==, so a combined mode passes for each bit it contains.
    return (static_cast<unsigned>(m_mode) & static_cast<unsigned>(bit)) != 0;
}

bool HuAdapterServiceVexo55::activate(util::ConnectionMode mode) {
    // An empty mode is refused before the stored mode or any listener is touched.
    if (static_cast<unsigned>(mode) == 0) {
        LOG("allowed modes - none");
        LOG("[%d]", 0);
        return false;
    }
    m_mode = mode;
    m_closing = false;
    m_btAdapter.connect(this, "HuAdapterServiceVexo55");
    m_connectionManager.registerListener(this);
    // Opened only when the mode includes the phone. Otherwise the && stops at the first operand
    // and activation goes on without it.
    if (hasMode(util::ConnectionMode::phone) && !m_phoneAdapter.open()) {
        LOG("[%d]", 0);
        return false;
    }
    m_systemEventNotifier.connect(this, "HuAdapterServiceVexo55");
    m_rhpDispatcher.setListener(this);
    LOG("[%d]", 1);
    return true;
}

// Takes the listeners off in the reverse order of activate(), so events stop arriving before the
// timers and the phone adapter are shut down. No step is checked and the result is always true.
bool HuAdapterServiceVexo55::deactivate() {
    m_rhpDispatcher.setListener(nullptr);
    m_systemEventNotifier.disconnect(this);
    m_connectionManager.removeListener(this);
    m_btAdapter.disconnect(this);
    m_keypadTimer.stop();
    m_chargingTimer.stop();
    // Raised before close(), so code that runs as a consequence of closing already sees it.
    m_closing = true;
    m_phoneAdapter.close();
    return true;
}

// Goes through the four users of the head unit's link in turn. The return value is fixed and says
// nothing about whether a link was up.
unsigned long HuAdapterServiceVexo55::disconnectHuDevice() {
    m_rdpDispatcher.disconnectHuDevice();
    m_hfRouter.disconnectHuDevice();
    m_pbapRouter.disconnectHuDevice();
    m_mapRouter.disconnectHuDevice();
    return 2;
}

// Reached through the handler the constructor installs in the adapter. The phone book and message
// routers are left alone here, unlike for the head unit.
unsigned long HuAdapterServiceVexo55::onBthDeviceDisconnect() {
    m_rhpDispatcher.disconnectBthDevice();
    m_hfRouter.disconnectBthDevice();
    return 2;
}

void HuAdapterServiceVexo55::onConnected(tarn::armi::Transport& t) {
    (void)t;
    LOG("client connected");
}

void HuAdapterServiceVexo55::onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) {
    (void)t;
    LOG("armi connection error: %s", ec.message().c_str());
}

void HuAdapterServiceVexo55::onAcceptError(const tarn::armi::ErrorCode& ec) {
    LOG("armi accept error: %s", ec.message().c_str());
}

void HuAdapterServiceVexo55::onServiceConnectionError(int id, const std::error_code& ec) {
    LOG("id[%d], error[%s]", id, ec.message().c_str());
}

// Only logged, as are connection errors; the phone adapter is not reopened from here.
void HuAdapterServiceVexo55::onServiceDisconnected(int id) {
    LOG("id[%d]", id);
}

void HuAdapterServiceVexo55::onServiceEvent(int id, const util::Event& event) {
    (void)event;
    LOG("id[%d]", id);
}

// Receives events from both the adapter and the system notifier, as activate() registers with
// each. The class id selects the branch: some pairing requests and privacy changes go on to the
// clients, connection events are only logged, and other classes stop after the first log line.
void HuAdapterServiceVexo55::onEvent(const util::Event& event) {
    LOG("event id[%d]", static_cast<int>(event.getClassId()));
    if (event.getClassId() == bt::PairingReqEvent::classId) {
        // The class id already names the type; the cast and the assertion catch an event whose id
        // and real type disagree.
        const auto* pairEv = dynamic_cast<const bt::PairingReqEvent*>(&event);
        OSW_ASSERT(nullptr != pairEv);
        LOG("pairing event: %s", pairEv->toString().c_str());
        // Only the presence of "hupairing" matters, not its value. Pairing requests without it are
        // logged and go no further.
        if (pairEv->getEventId() == bt::PairingReqEvents::SspPairingReq &&
            pairEv->getParcels().contains("hupairing")) {
            broadcastEvent(*pairEv);
        }
    } else if (event.getClassId() == bt::ConnectionEvent::classId) {
        const auto* connEv = dynamic_cast<const bt::ConnectionEvent*>(&event);
        OSW_ASSERT(nullptr != connEv);
        LOG("connection event: %s", connEv->toString().c_str());
    } else if (event.getClassId() == util::SystemEvent::classId) {
        const auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
        OSW_ASSERT(sysEv);
        // Events this service sent itself are skipped, so its own privacy change is not broadcast
        // a second time from here.
        if (sysEv->getOrigin() == this || sysEv->getSystemEventId() != util::SystemEvents::privacyMode) {
            return;
        }
        if (!sysEv->getParcels().contains("mode")) {
            OSW_ERROR("privacy event without mode - ignored");
            return;
        }
        const bool mode = sysEv->getParcels().get<bool>("mode");
        LOG("privacy mode changed[%d]", mode);
        // Stored before the broadcast, so the new value is already in place when clients hear of
        // the change.
        m_privacyModeEnabled = mode;
        broadcastEvent(*sysEv);
    }
}

void HuAdapterServiceVexo55::onDeviceConnecting(const bt::BtAddress& address, bool isNad, bool aclConnected) {
    (void)address;
    (void)isNad;
    (void)aclConnected;
}

void HuAdapterServiceVexo55::onDeviceConnected(util::Status status, bool complete,
                                               const bt::BtAddress& address,
                                               const std::vector<bt::SdpServiceClass>& services,
                                               RdpParam::ConnType connType, uint8_t errCode) {
    (void)address;
    (void)services;
    (void)errCode;
    // Waits for the final report: success with complete false does nothing in either branch. A
    // phoneOnly connection leaves the antenna switch as it is.
    if (status == util::Status::success && complete && connType != RdpParam::phoneOnly) {
        m_diagnostic.enableAntennaSwitch(true);
    }
    // A connection attempt that ends in failure also ends the wait of a pairing deletion.
    if (complete && status != util::Status::success && m_pendingMobilePairingDeletion) {
        continueMobilePairingDeletion();
    }
}

// Status, address and error code are not looked at: every reported disconnect turns the antenna
// switch off and lets a waiting pairing deletion go on.
void HuAdapterServiceVexo55::onDeviceDisconnected(util::Status status, const bt::BtAddress& address,
                                                  uint8_t aclDiscErrCode) {
    (void)status;
    (void)address;
    (void)aclDiscErrCode;
    m_diagnostic.enableAntennaSwitch(false);
    if (m_pendingMobilePairingDeletion) {
        continueMobilePairingDeletion();
    }
}

// The third way for a waiting deletion to resume, besides a failed connection attempt and a
// disconnect. An empty m_pendingMobilePairingDeletion means none is waiting, so the call then does
// nothing.
void HuAdapterServiceVexo55::onAutoConnectDeactivated() {
    if (m_pendingMobilePairingDeletion) {
        continueMobilePairingDeletion();
    }
}
