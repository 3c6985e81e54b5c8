#include "nad/src/NadAdapterService.h"

#include <cerrno>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/src/NadMappings.h"

namespace {

// The key under which a completion function's operation is stored.
template <class F>
NadAdapterService::Key keyOf(F* function) {
    return reinterpret_cast<NadAdapterService::Key>(function);
}

void* printable(NadAdapterService::Key key) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(key));
}

}  // namespace

// The library's callback functions; they reach the one service through get().
struct NadLibraryCallbacks {
    static void common(void* data) {
        auto* record = static_cast<gsm_cb_monitor_t*>(data);
        NadAdapterService::get().onGsmEvent(record->slot, record->data);
    }
    static void audioState(void* data) {
        NadAdapterService::get().onGsmAudioStateChanged(data != nullptr ? *static_cast<const int32_t*>(data)
                                                                        : 0);
    }
};

NadAdapterService* NadAdapterService::m_instance = nullptr;

NadAdapterService::NadAdapterService(tarn::armi::Acceptor& acceptor, DiagnosticProxy& diagnostic,
                                     NetConfProxy& netConf, tarn::armi::IoService& io)
    : NadAdapterServiceBase(acceptor),
      m_diagnosticProxy(diagnostic),
      m_netConfProxy(netConf),
      m_ioService(io) {
    if (m_instance != nullptr) {
        throw std::logic_error("NadAdapterService is already instantiated");
    }
    m_instance = this;
}

NadAdapterService::~NadAdapterService() {
    gsm_UnregisterCallBack(CB_MONITOR2);
    gsm_UnregisterCallBack(CB_AUDIOSTATE);
    m_instance = nullptr;
}

NadAdapterService& NadAdapterService::get() {
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

bool NadAdapterService::initialize(bool standalone) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "initialize");
    if (!standalone) {
        sendNadStatus(false);
    }
    m_standalone = standalone;
    OSW_debugOut(0, "NadAdapterService::%s() Register callbacks", "initialize");
    gsm_RegisterCallBack(CB_AUDIOSTATE, &NadLibraryCallbacks::audioState, 0);
    m_IsRoutingConfEnabled = gsm_IsRoutingEnabled() != 0;
    OSW_debugOut(0, "NadAdapterService::%s() m_IsRoutingConfEnabled : %s", "initialize",
                 m_IsRoutingConfEnabled ? "yes" : "no");
    return gsm_RegisterCallBack(CB_MONITOR2, &NadLibraryCallbacks::common, 0) == 0;
}

void NadAdapterService::sendNadStatus(bool simInserted) {
    util::ParcelCollection status;
    status.add<bool>("simInserted") = simInserted;
    m_diagnosticProxy.updateNadStatus(status);
}

// ---- pending operations ----

void NadAdapterService::startPending(Key key, std::function<void(int)> answer,
                                     const std::function<int()>& request) {
    m_pendingOperations[key] = std::move(answer);
    closeFailedOperation(key, request());
}

int NadAdapterService::closeFailedOperation(Key key, int libraryReturn) {
    std::optional<int> status = nad::refusalStatus(libraryReturn);
    if (!status) {
        return 0;
    }
    OSW_debugOut(0, "NadAdapterService::%s() key :%p", "closeFailedOperation", printable(key));
    actionComplete(key, *status);
    return *status == 30 ? 6 : 4;
}

void NadAdapterService::actionComplete(Key key, int status) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "actionComplete");
    m_ioService.post([this, key, status] { runPending(key, status); });
}

void NadAdapterService::runPending(Key key, int status) {
    auto it = m_pendingOperations.find(key);
    if (it == m_pendingOperations.end()) {
        OSW_debugOut(0, "NadAdapterService::%s() action key %p not found, no closure called", "operator()",
                     printable(key));
        return;
    }
    OSW_debugOut(0, "NadAdapterService::%s() cl called for key :%p", "operator()", printable(key));
    std::function<void(int)> answer = std::move(it->second);
    m_pendingOperations.erase(it);
    answer(static_cast<int16_t>(status));
}

void NadAdapterService::onCloseActiveOperations(int status) {
    m_ioService.post([this, status] {
        while (!m_pendingOperations.empty()) {
            runPending(m_pendingOperations.begin()->first, status);
        }
    });
}

// ---- methods of later families: refused until they are built ----

template <class R>
void NadAdapterService::refuse(const std::function<void(const R&, const tarn::armi::ErrorCode&)>& done) {
    done(R{}, tarn::armi::wireError(ENOSYS));
}

void NadAdapterService::refuse(const Completion<>& done) {
    done(tarn::armi::wireError(ENOSYS));
}

void NadAdapterService::getSimState(Completion<nad::SimState> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getSimState");
    done(m_simState, {});
}

void NadAdapterService::getSimIdentification(Completion<std::string> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getSimIdentification");
    char id[22] = {};
    if (gsm_GetSimID(id, sizeof(id)) != 0) {
        id[0] = '\0';
    }
    id[sizeof(id) - 1] = '\0';
    OSW_debugOut(0, "NadAdapterService::%s() %s", "getSimIdentification", id);
    done(std::string(id), {});
}

void NadAdapterService::getCallingLineIdentification(
    Completion<std::pair<Status, CallingLineIdentification>> done) {
    refuse(done);
}
void NadAdapterService::getNetworkProviderSelectionMode(
    Completion<std::pair<Status, NetworkProviderSelectionMode>> done) {
    refuse(done);
}
void NadAdapterService::setCallingLineIdentification(const CallingLineIdentification&,
                                                     Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::getCallWaitingToneActive(Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::setCallWaitingTone(bool, Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::getNetworkOperatingModes(Completion<std::vector<NetworkOperatingModeExtended>> done) {
    refuse(done);
}
void NadAdapterService::setNetworkOperatingModes(const std::vector<NetworkOperatingMode>&,
                                                 Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::isDataConnectionPermitted(Completion<bool> done) {
    refuse(done);
}
void NadAdapterService::setDataConnectionPermission(bool, Completion<> done) {
    refuse(done);
}
void NadAdapterService::isRoamingDataConnectionPermitted(Completion<nad::RoamingPermissionStatus> done) {
    refuse(done);
}
void NadAdapterService::setRoamingDataConnectionPermission(bool, Completion<> done) {
    refuse(done);
}
void NadAdapterService::requestReenterSIMPin(Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::isNetworkRoamingPermitted(Completion<nad::RoamingPermissionStatus> done) {
    refuse(done);
}
void NadAdapterService::setNetworkRoamingPermission(bool, Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::requestNetworkProviderList(
    Completion<std::pair<Status, std::vector<NetworkProvider>>> done) {
    refuse(done);
}
void NadAdapterService::setNetworkProvider(const std::string&, Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::setCallForwarding(const CallForwardingConfiguration&, Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::getCallForwarding(CallForwardingType,
                                          Completion<std::pair<Status, CallForwardingConfiguration>> done) {
    refuse(done);
}
void NadAdapterService::enterSimPin(const std::string&, Completion<bool> done) {
    refuse(done);
}
void NadAdapterService::enterSimPuk(const std::string&, const std::string&, Completion<bool> done) {
    refuse(done);
}
void NadAdapterService::setBtAddressAsContactSource(const std::string&, bool, Completion<bool> done) {
    refuse(done);
}
void NadAdapterService::getBtAddressOfContactSource(Completion<std::string> done) {
    refuse(done);
}
void NadAdapterService::getAudioSamplingRate(Completion<SamplingRate> done) {
    refuse(done);
}
void NadAdapterService::setAudioSapmlingRate(SamplingRate, Completion<Status> done) {
    refuse(done);
}
void NadAdapterService::setDeviceSetting(const std::string&, rdp::DeviceSetting, int,
                                         Completion<util::Status> done) {
    refuse(done);
}
void NadAdapterService::getDeviceSetting(
    const std::string&, rdp::DeviceSetting,
    Completion<std::tuple<std::string, rdp::DeviceSetting, int, util::Status>> done) {
    refuse(done);
}
void NadAdapterService::deleteCallList(const std::string&, Completion<util::Status> done) {
    refuse(done);
}
void NadAdapterService::deleteSimData(const std::string&, Completion<util::Status> done) {
    refuse(done);
}
void NadAdapterService::setDeviceID(const std::string& deviceId, Completion<> done) {
    m_deviceId = deviceId;
    done({});
}
void NadAdapterService::connectRsapClient(bool, Completion<util::Status> done) {
    refuse(done);
}
void NadAdapterService::disconenctRsapClient(Completion<util::Status> done) {
    refuse(done);
}
void NadAdapterService::getRsapClientConnectionStatus(Completion<sap::RsapClientConnStatus> done) {
    refuse(done);
}
void NadAdapterService::getLocalSimPresence(Completion<nad::SimPresence> done) {
    refuse(done);
}
void NadAdapterService::isReadyForRsap(Completion<bool> done) {
    refuse(done);
}
void NadAdapterService::linkSimIdWithBtAddress(const std::string&, Completion<bool> done) {
    refuse(done);
}

// ---- transport hooks ----

void NadAdapterService::onConnected(tarn::armi::Transport& t) {
    (void)t;
    OSW_debugOut(0, "NadAdapterService::%s() client connected", "onConnected");
}

void NadAdapterService::onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) {
    (void)t;
    OSW_debugOut(0, "NadAdapterService::%s() armi connection error: %s", "onConnectionError",
                 ec.message().c_str());
}

void NadAdapterService::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_debugOut(0, "NadAdapterService::%s() armi accept error: %s", "onAcceptError", ec.message().c_str());
}
