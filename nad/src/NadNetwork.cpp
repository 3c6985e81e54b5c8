// Network, provider and permissions: radio technologies, operator search and selection with
// the check that keeps the modem on the stored operator, the home provider name and the
// per-SIM permission parameters.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_clbook.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/NadMappings.h"

namespace {

// Per-SIM integer parameters.
constexpr int kDataPermitted = 0;
// These numbers serve twice: as the parameter index of the single reads and writes, and as the
// position in the array that readPermissions fills in one call. Renumbering one changes both uses.
constexpr int kRoamingDataPermitted = 1;
// Integer and string parameters are counted separately: 2 is network roaming here and the home
// provider name among the string parameters below.
constexpr int kNetworkRoamingPermitted = 2;
// Per-SIM string parameter of the home provider name.
constexpr int kHomeProviderName = 2;

// Copies a fixed-size character array out of a library record. strnlen stops at N, so a field
// filled to its last character, with no terminating zero, is still read within its bounds: a
// char[4] holding ABCD gives all four letters.
template <size_t N>
std::string boundedText(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

std::string upperCase(std::string text) {
    // The bytes go through unsigned char because std::toupper is undefined for negative values,
    // which a plain char can hold for non-ASCII text.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Any status but -1 gives UNKNOWN, so a cached value is not passed off as the answer of a read
// that failed.
nad::RoamingPermissionStatus permission(int status, bool permitted) {
    using R = nad::RoamingPermissionStatus;
    if (status != -1) {
        return R::UNKNOWN;
    }
    return permitted ? R::PERMITTED : R::NOT_PERMITTED;
}

}  // namespace

// Finishes a request whose library callback brings a value. Both steps run in one posted task and
// in this order: store puts the value into its member, then runPending gets the status, and the
// closure given to startPending reads that member. The other way round the client would get the
// value from before its request. Callbacks that bring nothing but a status go through
// actionComplete instead.
void NadAdapterService::completeOnLoop(Key key, int status, std::function<void()> store) {
    m_ioService.post([this, key, status, store] {
        store();
        runPending(key, status);
    });
}

// ---- selection mode and radio technologies ----

void NadAdapterService::getNetworkProviderSelectionMode(
    Completion<std::pair<Status, NetworkProviderSelectionMode>> done) {
    // Slot 0 holds the operator code and slot 1 the mode, in the order setNetworkProvider writes
    // them.
    int32_t settings[2] = {0, 0};
    int result = gsm_GetProvSettings(settings);
    // A return of 1 is answered as SimPinRequired and other nonzero returns as NotSupported. The
    // mode is then Automatic by default and tells nothing about the stored selection.
    Status status = result == 0 ? Status::Ok : (result == 1 ? Status::SimPinRequired : Status::NotSupported);
    auto mode = result == 0 && settings[0] != 0 ? NetworkProviderSelectionMode::Manual
                                                : NetworkProviderSelectionMode::Automatic;
    done({status, mode}, {});
}

// The address of the library callback is the key that joins the two halves: startPending gets the
// closure under keyOf(&getRATComplete), and getRATComplete finishes that same key. The closure
// ignores the status and answers from m_operatingModes, so after a failed read the client gets the
// list as it stood before.
void NadAdapterService::getNetworkOperatingModes(Completion<std::vector<NetworkOperatingModeExtended>> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getNetworkOperatingModes");
    startPending(
        keyOf(&getRATComplete), done, [this, done](int) { done(m_operatingModes, {}); },
        [] { return gsm_GetRAT(&getRATComplete); });
}

void NadAdapterService::getRATComplete(int mask, int status) {
    // Mapped before posting, so the task carries a finished list by value. With status -1 the list
    // replaces the stored one even when it is empty, as it is for a mask that
    // operatingModesForMask does not know.
    auto modes = nad::operatingModesForMask(mask);
    NadAdapterService& self = get();
    self.completeOnLoop(keyOf(&getRATComplete), status, [&self, modes, status] {
        if (status == -1) {
            self.m_operatingModes = modes;
        }
    });
}

// The request changes the modem only: m_operatingModes keeps its old content until the next
// successful getNetworkOperatingModes reads the mask back.
void NadAdapterService::setNetworkOperatingModes(const std::vector<NetworkOperatingMode>& modes,
                                                 Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setNetworkOperatingModes");
    nad::RatSelection rat = nad::ratForModes(modes);
    if (rat.mask == 0) {
        OSW_debugOut(0, "NadAdapterService::%s() Unsupported RAT configuration", "setNetworkOperatingModes");
    }
    startPending(
        keyOf(&setRATComplete), done, [done](int status) { done(nad::gsmErr2NadStatus(status), {}); },
        [rat] { return gsm_SetRAT(rat.mask, rat.preferred, &setRATComplete); });
}

void NadAdapterService::setRATComplete(int status) {
    get().actionComplete(keyOf(&setRATComplete), status);
}

// ---- permissions ----

void NadAdapterService::isDataConnectionPermitted(Completion<bool> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "isDataConnectionPermitted");
    // A bool has no room for "unknown". When the read fails, getDataConnPermComplete leaves the
    // cache alone and the client gets the last known value, whereas the two roaming queries answer
    // UNKNOWN.
    startPending(
        keyOf(&getDataConnPermComplete), done, [this, done](int) { done(m_dataConnectionPermitted, {}); },
        [] { return gsm_GetS32NVParam(kDataPermitted, &getDataConnPermComplete); });
}

void NadAdapterService::getDataConnPermComplete(int value, int status) {
    NadAdapterService& self = get();
    self.completeOnLoop(keyOf(&getDataConnPermComplete), status, [&self, value, status] {
        if (status == -1) {
            self.m_dataConnectionPermitted = value != 0;
        }
    });
}

// With a completion (the write used to be answered done at once, and the cache changed, when the
// library had only queued it).
void NadAdapterService::writePermission(Key key, int index, bool permitted, void (*complete)(int),
                                        bool& cache, Completion<> done) {
    // The cache reference is used when the write completes, after this method may have returned,
    // so it must refer to a member of the service and not to a local. The complete function must
    // be the one that key was made from, or its completion would not match this closure.
    startPending(
        key, done,
        [&cache, permitted, done](int status) {
            if (status != -1) {
                OSW_debugOut(0, "NadAdapterService::%s() parameter not written: %d", "writePermission",
                             status);
                // This completion has no value to carry a status, so a failed write reaches the
                // client as an EIO error and the cache keeps its old value.
                done(tarn::armi::wireError(EIO));
                return;
            }
            cache = permitted;
            done({});
        },
        [index, permitted, complete] { return gsm_SetS32NVParam(index, permitted ? 1 : 0, complete); });
}

void NadAdapterService::setDataConnectionPermission(bool permitted, Completion<> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setDataConnectionPermission");
    writePermission(keyOf(&setDataConnPermComplete), kDataPermitted, permitted, &setDataConnPermComplete,
                    m_dataConnectionPermitted, std::move(done));
}

void NadAdapterService::setDataConnPermComplete(int status) {
    get().actionComplete(keyOf(&setDataConnPermComplete), status);
}

void NadAdapterService::isRoamingDataConnectionPermitted(Completion<nad::RoamingPermissionStatus> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "isRoamingDataConnectionPermitted");
    startPending(
        keyOf(&getRoamingDataConnPermComplete), done,
        [this, done](int status) { done(permission(status, m_roamingDataConnectionPermitted), {}); },
        [] { return gsm_GetS32NVParam(kRoamingDataPermitted, &getRoamingDataConnPermComplete); });
}

void NadAdapterService::getRoamingDataConnPermComplete(int value, int status) {
    NadAdapterService& self = get();
    self.completeOnLoop(keyOf(&getRoamingDataConnPermComplete), status, [&self, value, status] {
        if (status == -1) {
            self.m_roamingDataConnectionPermitted = value != 0;
        }
    });
}

void NadAdapterService::setRoamingDataConnectionPermission(bool permitted, Completion<> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setRoamingDataConnectionPermission");
    writePermission(keyOf(&setRoamingDataConnPermComplete), kRoamingDataPermitted, permitted,
                    &setRoamingDataConnPermComplete, m_roamingDataConnectionPermitted, std::move(done));
}

void NadAdapterService::setRoamingDataConnPermComplete(int status) {
    get().actionComplete(keyOf(&setRoamingDataConnPermComplete), status);
}

void NadAdapterService::isNetworkRoamingPermitted(Completion<nad::RoamingPermissionStatus> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "isNetworkRoamingPermitted");
    startPending(
        keyOf(&getRoamingPermComplete), done,
        [this, done](int status) { done(permission(status, m_networkRoamingPermitted), {}); },
        [] { return gsm_GetS32NVParam(kNetworkRoamingPermitted, &getRoamingPermComplete); });
}

void NadAdapterService::getRoamingPermComplete(int value, int status) {
    NadAdapterService& self = get();
    self.completeOnLoop(keyOf(&getRoamingPermComplete), status, [&self, value, status] {
        if (status == -1) {
            self.m_networkRoamingPermitted = value != 0;
        }
    });
}

// Does not use writePermission because its client expects a Status: a failure is answered as the
// translated library status and not as a wire error. The cache changes only on -1, before the
// client is answered.
void NadAdapterService::setNetworkRoamingPermission(bool permitted, Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setNetworkRoamingPermission");
    startPending(
        keyOf(&setNetRoamPermComplete), done,
        [this, permitted, done](int status) {
            if (status == -1) {
                m_networkRoamingPermitted = permitted;
            }
            done(nad::gsmErr2NadStatus(status), {});
        },
        [permitted] {
            return gsm_SetS32NVParam(kNetworkRoamingPermitted, permitted ? 1 : 0, &setNetRoamPermComplete);
        });
}

void NadAdapterService::setNetRoamPermComplete(int status) {
    get().actionComplete(keyOf(&setNetRoamPermComplete), status);
}

// At the SIM-id event (loop).
void NadAdapterService::readPermissions() {
    // CL_NVPARAMS_SIZE counts bytes, so it is divided by the size of one parameter to get the
    // array length.
    int32_t params[CL_NVPARAMS_SIZE / sizeof(int32_t)] = {};
    // After a failed read the cached permissions keep their former values and no ready event is
    // sent.
    if (gsm_ReadNvParams(params) != 0) {
        return;
    }
    m_dataConnectionPermitted = params[kDataPermitted] == 1;
    m_roamingDataConnectionPermitted = params[kRoamingDataPermitted] == 1;
    m_networkRoamingPermitted = params[kNetworkRoamingPermitted] == 1;
    // The arguments go as data, network roaming, roaming data, which is not the order of the
    // parameter numbers 0, 1, 2. They are all bool, so the compiler would not notice a swap.
    onDataConnectionPermissionsReady(m_dataConnectionPermitted, m_networkRoamingPermitted,
                                     m_roamingDataConnectionPermitted);
}

void NadAdapterService::onDataConnectionPermissionsReady(bool data, bool networkRoaming, bool roamingData) {
    OSW_debugOut(0, "NadAdapterService::%s() permition : %s; roaming: %s ; roamingdata: %s",
                 "onDataConnectionPermissionsReady", data ? "true" : "false",
                 networkRoaming ? "true" : "false", roamingData ? "true" : "false");
    using R = nad::RoamingPermissionStatus;
    postConnectionEvent(
        nad::ConnectionEvents::EventIdDataConnectionPermissionsReady,
        [data, networkRoaming, roamingData](util::ParcelCollection& p) {
            // The parcels are filed under these exact names, so their spelling has to stay in step
            // with whoever reads the event.
            p.add<bool>("dataConnectionPermition") = data;
            p.add<R>("roamingDataConnectionPermition") = roamingData ? R::PERMITTED : R::NOT_PERMITTED;
            p.add<R>("networkRoamingPermission") = networkRoaming ? R::PERMITTED : R::NOT_PERMITTED;
        });
}

// ---- operator search and selection ----

void NadAdapterService::requestNetworkProviderList(
    Completion<std::pair<Status, std::vector<NetworkProvider>>> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "requestNetworkProviderList");
    startPending(
        keyOf(&getNetListComplete), done,
        [this, done](int status) {
            OSW_debugOut(0, "NadAdapterService::%s() result closure has %d list items, gsmerror=%d",
                         "requestNetworkProviderList", static_cast<int>(m_providers.size()), status);
            done({nad::gsmErr2NadStatus(status), m_providers}, {});
        },
        [] { return gsm_NetworkSearch(&getNetListComplete); });
}

// Copies the entries into own NetworkProvider values before posting, so the posted task does not
// depend on the library's list still being there. A null list counts as one without entries.
void NadAdapterService::getNetListComplete(gsm_netlist_t* list) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "getNetListComplete");
    std::vector<NetworkProvider> providers;
    // The library's count is forced into the range of the array before it is used as a loop limit:
    // -1 becomes 0, and anything above GSM_NETLIST_MAX becomes GSM_NETLIST_MAX.
    int count = list != nullptr ? std::min(std::max(list->count, 0), GSM_NETLIST_MAX) : 0;
    for (int i = 0; i < count; ++i) {
        const gsm_netentry_t& e = list->entries[i];
        NetworkProvider p;
        // A code of 26201 becomes the text "26201", the form that setNetworkProvider accepts back
        // as providerId.
        p.id = std::to_string(static_cast<unsigned>(e.code));
        p.name = boundedText(e.name);
        // Status 3 is the one that rules an entry out for selection, and status 2 marks the
        // operator in use.
        p.isSelectable = e.status != 3;
        p.networkMode = nad::radioGeneration(e.act);
        p.isSelected = e.status == 2;
        providers.push_back(std::move(p));
    }
    OSW_debugOut(0, "NadAdapterService::%s() %d network providers in list", "getNetListComplete", count);
    NadAdapterService& self = get();
    // This callback has no status parameter, so -1, the success value, is passed on and the whole
    // previous list is replaced.
    self.completeOnLoop(keyOf(&getNetListComplete), -1, [&self, providers] { self.m_providers = providers; });
}

// An empty id asks for automatic selection and gives code 0 and mode 0; "26201" gives code 26201
// and mode 1. Text that parseOperatorId rejects, such as "26a01", is answered with
// InvalidParameter and never reaches the library.
void NadAdapterService::setNetworkProvider(const std::string& providerId, Completion<Status> done) {
    OSW_debugOut(0, "NadAdapterService::%s() ", "setNetworkProvider");
    long code = 0;
    if (!providerId.empty() && !nad::parseOperatorId(providerId, code)) {
        done(Status::InvalidParameter, {});
        return;
    }
    // The cast cannot lose digits: parseOperatorId takes at most 9 of them, and 999999999 fits
    // into 32 bits.
    const std::array<int32_t, 2> settings = {static_cast<int32_t>(code), providerId.empty() ? 0 : 1};
    startPending(
        keyOf(&setNetComplete), done,
        [done, settings](int status) {
            // Stored only once the module took the selection: a refused one would be selected again
            // at every registration and start. One taken but not stored is undone by the next
            // registration's provider check, and lost at the next start.
            if (status == -1 && gsm_SetProvSettings(settings.data()) != 0) {
                // The module has taken the selection at this point, yet the client is told
                // NotSupported because the choice will not last.
                OSW_ERROR("NadAdapterService::%s() selection not stored", "setNetworkProvider");
                done(Status::NotSupported, {});
                return;
            }
            done(nad::gsmErr2NadStatus(status), {});
        },
        [&settings, code] { return gsm_NetworkSelect(settings[1], code, &setNetComplete); });
}

void NadAdapterService::setNetComplete(int status) {
    get().actionComplete(keyOf(&setNetComplete), status);
}

// Keeps the modem on the stored operator (loop, at every registration event).
void NadAdapterService::checkProvider(const gsm_provider_t& provider) {
    // Only an answer of 0 lets the check go on. The selections below must not cut into a search or
    // selection that is already running.
    if (net_CheckIfNotSearchingOrSelecting() != 0) {
        return;
    }
    int32_t settings[2] = {0, 0};
    if (gsm_GetProvSettings(settings) != 0) {
        return;
    }
    int32_t storedOperator = settings[0];
    int32_t storedMode = settings[1];
    // Any nonzero registration mode counts as 1, so it can be compared with the stored mode, which
    // is 0 for automatic and 1 for manual.
    int currentMode = provider.regMode != 0 ? 1 : 0;
    std::string name = boundedText(provider.name);
    std::string code = boundedText(provider.code);
    // Corrections are made only while registered, at home (1) or roaming (5), and only once name
    // and code are both filled in, since the comparisons below need them.
    if ((provider.regState == 1 || provider.regState == 5) && !name.empty() && !code.empty()) {
        // A wrong mode is corrected first and ends the check. With manual 26201 stored and the
        // modem on automatic, 26201 is selected again; with automatic stored, mode 0 goes out. The
        // callback is null, so the outcome is judged at the next registration event.
        if (storedMode != currentMode) {
            gsm_NetworkSelect(storedMode, storedOperator, nullptr);
            OSW_debugOut(0, "NadAdapterService::%s() Set reg mode -> : %d; prov %d;", "checkProvider",
                         static_cast<int>(storedMode), static_cast<int>(storedOperator));
            return;
        }
        long registered = 0;
        // Both sides are manual here, so only the operator can differ. The code is compared as a
        // number, and a code that does not parse leaves the modem where it is.
        if (storedMode == 1 && currentMode == 1 && nad::parseOperatorId(code, registered) &&
            registered != storedOperator) {
            std::string upperName = upperCase(name);
            std::string home = upperCase(m_homeProviderName);
            // A different code is accepted when the registered name contains the home name,
            // whatever the case: home "Alpha" matches "ALPHA West". The empty test is needed
            // because find reports an empty string as present in any name, which would switch the
            // correction off while the home name is unknown.
            if (!home.empty() && upperName.find(home) != std::string::npos) {
                OSW_debugOut(0,
                             "NadAdapterService::%s() home provider name: %s has been found in registered "
                             "provider %s ->internal roaming",
                             "checkProvider", m_homeProviderName.c_str(), name.c_str());
                return;
            }
            OSW_debugOut(0, "NadAdapterService::%s() op name: %s", "checkProvider", name.c_str());
            gsm_NetworkSelect(1, storedOperator, nullptr);
            OSW_debugOut(0, "NadAdapterService::%s() Change operator ->  %d;", "checkProvider",
                         static_cast<int>(storedOperator));
        }
    } else if (provider.regState == 0 && storedMode == 0 && currentMode != 0) {
        // Not registered while the modem is on manual although automatic is stored: it goes back
        // to automatic so that it can look for any operator.
        gsm_NetworkSelect(0, 0, nullptr);
        OSW_debugOut(0, "NadAdapterService::%s() Revert auto mode -> %d;", "checkProvider", 0);
    }
}

// ---- home provider name ----

void NadAdapterService::onImsi(const std::string& imsi) {
    // Set before the request because homeProviderNameComplete falls back on the IMSI when no name
    // is stored.
    m_imsi = imsi;
    gsm_GetStrNVParam(kHomeProviderName, &homeProviderNameComplete);
}

void NadAdapterService::homeProviderNameComplete(const char* name, int status) {
    // The text is copied at once, as the posted task runs after this callback may have returned. A
    // failed read and a null name both become an empty string, which means "not stored".
    std::string stored = status == -1 && name != nullptr ? std::string(name) : std::string();
    NadAdapterService& self = get();
    self.m_ioService.post([&self, stored] {
        if (!stored.empty()) {
            self.m_homeProviderName = stored;
            OSW_debugOut(0, "NadAdapterService::%s() Home ProvName: %s (stored)", "homeProviderNameComplete",
                         stored.c_str());
            return;
        }
        long code = 0;
        // The first five IMSI digits, country code and two-digit network code, serve as the
        // operator code: 26201 followed by the subscriber digits gives 26201. With a shorter IMSI
        // no lookup is started and the name stays as it is.
        if (self.m_imsi.size() >= 5 && nad::parseOperatorId(self.m_imsi.substr(0, 5), code)) {
            gsm_GetNameOfOperator(code, &operatorNameComplete);
        }
    });
}

// Second step of the lookup, reached only when no name was stored. Without a usable name it
// changes nothing, so an earlier name is not overwritten by an empty one.
void NadAdapterService::operatorNameComplete(const char* name, int status) {
    std::string found = status == -1 && name != nullptr ? std::string(name) : std::string();
    if (found.empty()) {
        return;
    }
    NadAdapterService& self = get();
    self.m_ioService.post([&self, found] {
        self.m_homeProviderName = found;
        OSW_debugOut(0, "NadAdapterService::%s() Home ProvName: %s (obtained form sim)",
                     "operatorNameComplete", found.c_str());
        // Stored per SIM, so the next homeProviderNameComplete finds the name and needs no lookup
        // by code.
        gsm_SetStrNVParam(kHomeProviderName, found.c_str(), nullptr);
    });
}
