/*
 * Holds the single service instance and the machinery that answers client requests. A request
 * leaves its answer in m_pendingOperations under its completion function's address; the library's
 * completion, or a refusal, posts that key to the event loop, where runPending takes the entry out
 * and calls it. Library callbacks enter through static functions that find the service with get(),
 * so they need a constructed instance. initialize() registers those callbacks and the destructor
 * removes them.
 */
#include "nad/src/NadAdapterService.h"

#include <cerrno>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/src/NadMappings.h"

namespace {

// %p takes an object pointer, and a function pointer does not convert to one implicitly, so the
// address goes through an integer.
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
        // A callback without data counts as state 0.
        NadAdapterService::get().onGsmAudioStateChanged(data != nullptr ? *static_cast<const int32_t*>(data)
                                                                        : 0);
    }
};

NadAdapterService* NadAdapterService::m_instance = nullptr;

NadAdapterService::NadAdapterService(tarn::armi::Acceptor& acceptor, DiagnosticProxy& diagnostic,
                                     NetConfProxy& netConf, tarn::armi::IoService& io)
    : NadAdapterServiceBase(acceptor), m_diagnosticProxy(diagnostic), m_netConf(netConf), m_ioService(io) {
    // A throw here skips the destructor, so m_instance still points to the first service and its
    // callbacks stay registered.
    if (m_instance != nullptr) {
        throw std::logic_error("NadAdapterService is already instantiated");
    }
    m_instance = this;
}

NadAdapterService::~NadAdapterService() {
    // The callbacks go before m_instance is cleared, because get() asserts on a null instance.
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
    // The monitor callback is registered last, so its events find m_standalone and the routing
    // flag already set. The returned value reflects this registration alone.
    return gsm_RegisterCallBack(CB_MONITOR2, &NadLibraryCallbacks::common, 0) == 0;
}

void NadAdapterService::sendNadStatus(bool simInserted) {
    util::ParcelCollection status;
    status.add<bool>("simInserted") = simInserted;
    reportDiagnostic("nad status", [&status](DiagnosticProxy& d) { d.updateNadStatus(status); });
}

void NadAdapterService::reportDiagnostic(const char* what,
                                         const std::function<void(DiagnosticProxy&)>& send) {
    // Catches std::runtime_error and what derives from it; other exceptions still reach the
    // caller.
    try {
        send(m_diagnosticProxy);
    } catch (const std::runtime_error& e) {
        OSW_ERROR("%s not reported to the diagnostic service: %s", what, e.what());
    }
}

// ---- pending operations ----

bool NadAdapterService::refusedWhilePending(Key key, const std::function<void()>& busy) {
    // A key counts as pending until runPending erases it, which includes the time between the
    // library's completion and its turn on the loop.
    if (m_pendingOperations.count(key) == 0) {
        return false;
    }
    OSW_debugOut(0, "NadAdapterService::%s() refused - key %p is pending", "refusedWhilePending",
                 printable(key));
    busy();
    return true;
}

// An empty refusalStatus means the library took the request and its completion function will
// answer later. Otherwise the answer is posted, not called, so the client gets it after
// startPending has returned. Status 30 returns 6 and 5000 returns 4.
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
    // The map belongs to the event loop, so a library thread hands over just the key and status,
    // both by value.
    m_ioService.post([this, key, status] { runPending(key, status); });
}

void NadAdapterService::runPending(Key key, int status) {
    auto it = m_pendingOperations.find(key);
    // Happens when onCloseActiveOperations has already answered the operation and the library's
    // completion arrives afterwards.
    if (it == m_pendingOperations.end()) {
        OSW_debugOut(0, "NadAdapterService::%s() action key %p not found, no closure called", "operator()",
                     printable(key));
        return;
    }
    OSW_debugOut(0, "NadAdapterService::%s() cl called for key :%p", "operator()", printable(key));
    // The entry is moved out and erased before the call, so the answer may start a request of the
    // same kind without being refused as pending.
    std::function<void(int)> answer = std::move(it->second);
    m_pendingOperations.erase(it);
    answer(static_cast<int16_t>(status));
}

// A connect or disconnect closed here never reaches its completion: the status it left
// ("connecting", "disconnecting") is recomputed and broadcast (it used to stay).
void NadAdapterService::onCloseActiveOperations(int status) {
    m_ioService.post([this, status] {
        // begin() is read anew each turn because runPending erases the entry. An operation that an
        // answer adds meanwhile is closed too.
        while (!m_pendingOperations.empty()) {
            runPending(m_pendingOperations.begin()->first, status);
        }
        if (m_internetStatus == nad::InternetConnectionStatus::connecting ||
            m_internetStatus == nad::InternetConnectionStatus::disconnecting) {
            m_internetStatus = statusAfterConnection();
            broadcastInternetStatus();
        }
    });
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
