/*
 * Serves phonebook pulls from the modem library: a status at once, then events for the content. A
 * pull stores its request, startLoad() begins the library load, and the library's reports reach
 * onPbapEventDataInd(), which posts the text of the steps until endLoad() posts the final event.
 * The loop and the library thread share the request under m_requestMutex and the load state under
 * m_pausedMutex. Locks nest in the order library lock, m_pausedMutex, m_requestMutex. The
 * library's callbacks find the object through m_instance, so there can be one at a time.
 */
#include "nad/src/PbapProxyServer.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "debug/OSW_debug.h"
#include "hf/pbap/PbapEvent.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/os_wrapp.h"

namespace {

constexpr int kCalllistReadySlot = 36;
constexpr int kPhonebookReadySlot = 37;
// Block size for phonebook and listing pulls; a single-entry pull sets a block of 1.
constexpr int kBlock = 50;

const char* statusText(util::Status status) {
    return util::toString(status);
}

template <class T>
std::string listText(const std::vector<T>& values) {
    std::ostringstream out;
    for (const auto& v : values) {
        out << v << " ";
    }
    return out.str();
}

// The state comes as a pointer to an int; null counts as not ready.
bool readyValue(void* data) {
    return data != nullptr && *static_cast<const int*>(data) != 0;
}

}  // namespace

PbapProxyServer* PbapProxyServer::m_instance = nullptr;

PbapProxyServer::PbapProxyServer(tarn::armi::Acceptor& acceptor, tarn::armi::IoService& io)
    : util::EventEmitter("pbap"), PbapServerServiceBase(acceptor), m_io(io) {
    // Throwing here leaves the first object's pointer and callbacks alone, as no destructor runs
    // for an object whose constructor threw.
    if (m_instance != nullptr) {
        throw std::logic_error("PbapProxyServer is already instantiated");
    }
    m_instance = this;
}

PbapProxyServer::~PbapProxyServer() {
    // Both go before m_instance is cleared, because the ready callbacks call get(), which asserts
    // that an instance exists.
    gsm_UnregisterCallBack(kCalllistReadySlot);
    gsm_UnregisterCallBack(kPhonebookReadySlot);
    m_instance = nullptr;
}

PbapProxyServer& PbapProxyServer::get() {
    OSW_ASSERT(m_instance != nullptr);
    return *m_instance;
}

bool PbapProxyServer::activate() {
    m_active = true;
    OSW_debugOut(0, "PbapProxyServer::%s() [%d]", "activate", m_active ? 1 : 0);
    gsm_RegisterCallBack(kCalllistReadySlot, &PbapProxyServer::onCalllistReady, 0);
    gsm_RegisterCallBack(kPhonebookReadySlot, &PbapProxyServer::onPbReady, 0);
    return m_active;
}

bool PbapProxyServer::deactivate() {
    gsm_UnregisterCallBack(kCalllistReadySlot);
    gsm_UnregisterCallBack(kPhonebookReadySlot);
    m_active = false;
    OSW_debugOut(0, "PbapProxyServer::%s() [%d]", "deactivate", m_active ? 1 : 0);
    return true;
}

void PbapProxyServer::post(pbap::PbapEvent event) {
    // The event is captured by value, since the caller's copy may be gone when the lambda runs.
    m_io.post([this, event] { broadcastEvent(event); });
}

// ---- methods ----

void PbapProxyServer::createServiceLink(const std::string& address, Completion<util::Status> done) {
    OSW_debugOut(0, "PbapProxyServer::%s() [%s] addr[%s]", "createServiceLink",
                 statusText(util::Status::success), address.c_str());
    // Nothing is asked of the modem here: the link is this flag and the two lists, which
    // getProfileFeatures() reports until disconnectServiceLink() clears them.
    m_phonebooks.push_back(pbap::Phonebook::sim);
    m_features.push_back(pbap::SuppFeature::download);
    m_features.push_back(pbap::SuppFeature::browsing);
    m_connected = true;
    done(util::Status::success, {});
}

void PbapProxyServer::disconnectServiceLink(Completion<util::Status> done) {
    m_connected = false;
    m_phonebooks.clear();
    m_features.clear();
    done(util::Status::success, {});
}

void PbapProxyServer::getProfileFeatures(Completion<FeaturesResult> done) {
    util::Status status = m_connected ? util::Status::success : util::Status::noConnection;
    OSW_debugOut(0, "PbapProxyServer::%s() [%s]", "getProfileFeatures", statusText(status));
    if (m_connected) {
        done(FeaturesResult(status, 0, m_phonebooks, m_features), {});
    } else {
        done(FeaturesResult(status, 0, {}, {}), {});
    }
}

void PbapProxyServer::setPhonebook(const SetPhonebookArgs& args, Completion<SetPhonebookResult> done) {
    m_folder = std::get<0>(args);
    m_setFlags = std::get<1>(args);
    m_reset = std::get<2>(args);
    {
        // Of these fields only m_storage is read by the library thread, so only it needs the lock.
        // pullVcardEntry() names no folder and loads the storage set last, here or by another
        // pull.
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_storage = nad::pbStorageOf(m_folder);
    }
    OSW_debugOut(0, "PbapProxyServer::%s() [%s] folder[%s] flags[%s] reset[%d]", "setPhonebook",
                 statusText(util::Status::success), m_folder.c_str(), listText(m_setFlags).c_str(),
                 m_reset ? 1 : 0);
    done(SetPhonebookResult(util::Status::success, pbap::EventId::complete, pbap::OperId::setPhonebook), {});
}

// Returns pending when the library took the load, and a final event is then owed. Returns failed
// when the library refused it, and no event follows for the new pull.
util::Status PbapProxyServer::startLoad(pbap::OperId operation) {
    // The library lock first: the library reports under it, so no report runs in between.
    OswLibLock libLock;
    // The library takes its one load record over: a pull still running ends here.
    endLoad(pbap::PbapEvents::aborted, "replaced");
    int storage;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        storage = m_storage;
        // Changed only after endLoad(): if a phonebook pull replaces a running listing, the
        // aborted event must still carry pullVcardListing as its "oper".
        m_currentOperation = operation;
    }
    if (gsm_lPbLoad(storage, &PbapProxyServer::loadingClbk) != 0) {
        return util::Status::failed;
    }
    std::lock_guard<std::mutex> lock(m_pausedMutex);
    // Set while the library lock is still held. A report that came in earlier would find
    // loadRuns() false and be dropped.
    m_loadRuns = true;
    return util::Status::pending;
}

bool PbapProxyServer::loadRuns() {
    std::lock_guard<std::mutex> lock(m_pausedMutex);
    return m_loadRuns;
}

// End, error, replacement and books not ready all come here. The first to arrive clears m_loadRuns
// and posts the event; later calls find it false and post nothing, so a pull gets one final
// answer.
void PbapProxyServer::endLoad(pbap::PbapEvents::EventId id, const char* why) {
    std::lock_guard<std::mutex> lock(m_pausedMutex);
    // Cleared even when no answer is owed, so that continueOper() cannot resume a record of a load
    // that is over.
    m_pausedLoad = nullptr;
    if (!m_loadRuns) {
        return;
    }
    m_loadRuns = false;
    pbap::PbapEvent event(id);
    {
        // Nested inside m_pausedMutex. Code that took the two the other way round could deadlock
        // with this.
        std::lock_guard<std::mutex> request(m_requestMutex);
        event.getParcels().add<pbap::OperId>("oper") = m_currentOperation;
    }
    if (id == pbap::PbapEvents::aborted) {
        OSW_debugOut(0, "PbapProxyServer::%s() load %s, aborted", "endLoad", why);
    }
    post(event);
}

void PbapProxyServer::pullPhonebook(const pbap::PullPbParams& params, Completion<util::Status> done) {
    {
        // The parameters must be in place before startLoad(), because setSyncParams() reads them
        // as soon as the library reports its information step. The lock is released first, as
        // startLoad() takes it again.
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_pbParams = params;
        m_storage = nad::pbStorageOf(params.name);
    }
    util::Status status = startLoad(pbap::OperId::pullPhonebook);
    OSW_debugOut(0, "PbapProxyServer::%s() [%s] params[%s]", "pullPhonebook", statusText(status),
                 params.toString().c_str());
    done(status, {});
}

void PbapProxyServer::pullVcardListing(const pbap::PullVcardListingParams& params,
                                       Completion<util::Status> done) {
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_listingParams = params;
        m_storage = nad::pbStorageOf(params.folder);
    }
    util::Status status = startLoad(pbap::OperId::pullVcardListing);
    OSW_debugOut(0, "PbapProxyServer::%s() [%s] params[%s]", "pullVcardListing", statusText(status),
                 params.toString().c_str());
    done(status, {});
}

void PbapProxyServer::pullVcardEntry(const VcardEntryArgs& args, Completion<util::Status> done) {
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        // The name is kept as text and parsed in setSyncParams(), once there is a record to set
        // the offset on.
        m_entryName = std::get<0>(args);
        m_entryRequest.filter = std::get<1>(args);
        m_entryRequest.format = std::get<2>(args);
    }
    util::Status status = startLoad(pbap::OperId::pullVcardEntry);
    OSW_debugOut(0, "PbapProxyServer::%s() [%s] name[%s] filter[%s] format[%s]", "pullVcardEntry",
                 statusText(status), std::get<0>(args).c_str(), listText(std::get<1>(args)).c_str(),
                 pbap::toString(std::get<2>(args)));
    done(status, {});
}

void PbapProxyServer::continueOper(Completion<util::Status> done) {
    {
        // The library lock first: the library drops a paused load under it.
        OswLibLock libLock;
        // Held across check and call, so endLoad() cannot clear the record in between. With
        // nothing paused the request does nothing and still answers success.
        std::lock_guard<std::mutex> lock(m_pausedMutex);
        pb_storage_t* paused = m_pausedLoad.load();
        if (paused != nullptr) {
            gsm_lGetNextPbEntry(paused);
        }
    }
    done(util::Status::success, {});
}

void PbapProxyServer::abortOper(Completion<util::Status> done) {
    done(util::Status::success, {});
}

void PbapProxyServer::areCalllistsReady(Completion<bool> done) {
    // False until the library has reported the call lists ready through onCalllistReady().
    done(m_calllistsReady, {});
}

void PbapProxyServer::isPhonebookReady(Completion<bool> done) {
    done(m_phonebookReady, {});
}

// ---- library thread ----

void PbapProxyServer::loadingClbk(pb_storage_t* rec) {
    get().onPbapEventDataInd(rec);
}

// Prepares the record after the information step and tells the caller how to go on: 1 to fetch
// entries, 0 to give up with an error, 2 when only the size was wanted.
int PbapProxyServer::setSyncParams(pb_storage_t* rec) {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    if (m_currentOperation == pbap::OperId::pullPhonebook ||
        m_currentOperation == pbap::OperId::pullVcardListing) {
        bool phonebook = m_currentOperation == pbap::OperId::pullPhonebook;
        uint16_t max = phonebook ? m_pbParams.max : m_listingParams.max;
        uint16_t offset = phonebook ? m_pbParams.offset : m_listingParams.offset;
        // A max of zero asks for the size alone: with rec->used at 120 the event carries a pbkSize
        // of 120 and no entry is fetched.
        if (max != 0) {
            gsm_lSetSyncBlock(rec, kBlock);
            return gsm_lSetSyncOffset(rec, offset) == 0 ? 1 : 0;
        }
        pbap::ParamsRxFlags flags;
        flags.flags.push_back(pbap::ParamsRxFlag::phonebookSize);
        flags.pbkSize = rec->used;
        OSW_debugOut(0, "PbapProxyServer::%s() rx flags: %s", "setSyncParams", flags.toString().c_str());
        pbap::PbapEvent sizeEvent(pbap::PbapEvents::paramsRxFlags);
        sizeEvent.getParcels().add<pbap::ParamsRxFlags>("flags") = flags;
        post(sizeEvent);
        return 2;
    }
    if (m_currentOperation == pbap::OperId::pullVcardEntry) {
        if (gsm_lSetSyncBlock(rec, 1) != 0) {
            return 0;
        }
        // Handles count from 1, as in the listing, and offsets from 0: "12.vcf" gives offset 11,
        // and "0.vcf" gives 0 just like "1.vcf". A name that doesn't start with a number returns
        // 0, which ends the pull as aborted.
        int handle = 0;
        bool numbered = std::sscanf(m_entryName.c_str(), "%d.vcf", &handle) == 1 && handle >= 0;
        int offset = handle > 0 ? handle - 1 : 0;
        bool ok = numbered && gsm_lSetSyncOffset(rec, offset) == 0 && gsm_lSetSyncBlock(rec, 1) == 0;
        OSW_debugOut(0, "PbapProxyServer::%s() NAME: %s, num %d", "setSyncParams", m_entryName.c_str(),
                     handle);
        return ok ? 1 : 0;
    }
    return 0;
}

void PbapProxyServer::onPbapEventDataInd(pb_storage_t* rec) {
    // Reports that arrive after endLoad() are ignored, so no data is posted behind the final
    // event.
    if (rec == nullptr || !loadRuns()) {
        return;
    }
    pbap::OperId operation;
    nad::PbStep step;
    nad::VcardRequest phonebook;
    nad::VcardRequest single;
    {
        // Copied out in a short scope because setSyncParams() locks the same mutex below, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_requestMutex);
        operation = m_currentOperation;
        step.storage = m_storage;
        phonebook.filter = m_pbParams.filter;
        phonebook.format = m_pbParams.format;
        single = m_entryRequest;
    }
    step.flags = rec->flags;
    // The bound keeps the read inside the field when text fills it without a terminator.
    step.name = std::string(rec->name, strnlen(rec->name, sizeof(rec->name)));
    step.number = std::string(rec->number, strnlen(rec->number, sizeof(rec->number)));
    step.date = std::string(rec->date, strnlen(rec->date, sizeof(rec->date)));
    step.index = rec->loc;
    // Has to be built before gsm_lGetNextPbEntry() below gets the record back.
    std::string text = nad::pbEntryText(operation, step, phonebook, single);
    // The flags of this step (a next step may reuse the record).
    uint32_t flags = rec->flags;

    if ((flags & PB_INFO) != 0) {
        OSW_debugOut(0, "PbapProxyServer::%s() INFO: MaxNameLen: %d, MaxNumbLen: %d, Used: %d, Total: %d",
                     "onPbapEventDataInd", rec->maxName, rec->maxNumber, rec->used, rec->total);
        int sync = setSyncParams(rec);
        if (sync == 1) {
            gsm_lGetNextPbEntry(rec);
        } else if (sync == 0) {
            // Leads into the error branch below, which ends the pull as aborted; a listing header
            // already in text is not sent.
            flags = PB_ERROR;
            rec->flags = PB_ERROR;
        } else {
            // Only the size was asked for: the answer is complete.
            endLoad(pbap::PbapEvents::complete, "");
            return;
        }
    }
    if ((flags & PB_ERROR) != 0) {
        OSW_debugOut(0, "PbapProxyServer::%s()  ********* ERROR ***********", "onPbapEventDataInd");
        endLoad(pbap::PbapEvents::aborted, "failed");
        return;
    }
    if ((flags & PB_ENTRY) != 0) {
        OSW_debugOut(0, "PbapProxyServer::%s() ENTRY: Name: %s, Numb: %s, Type: %d", "onPbapEventDataInd",
                     step.name.c_str(), step.number.c_str(), static_cast<int>(rec->type));
    }
    if ((flags & PB_CONTINUE) != 0) {
        OSW_debugOut(0, "PbapProxyServer::%s()  ********* CONT ***********", "onPbapEventDataInd");
        std::lock_guard<std::mutex> lock(m_pausedMutex);
        // Stored before the event is posted, so the continueOper() it prompts finds the record.
        // endLoad() locks the same mutex and must not be called inside this scope.
        m_pausedLoad = rec;
        post(pbap::PbapEvent(pbap::PbapEvents::continueEv));
    }
    // Not only entries have text: in a listing the information step brings the header and the end
    // step the footer.
    if (!text.empty()) {
        pbap::PbapEvent data(pbap::PbapEvents::data);
        data.getParcels().add<std::string>("name") = "todo";
        data.getParcels().add<std::vector<unsigned char>>("data") =
            std::vector<unsigned char>(text.begin(), text.end());
        post(data);
    }
    // Comes after the data, so the last text is posted ahead of the complete event.
    if ((flags & PB_END) != 0) {
        OSW_debugOut(0, "PbapProxyServer::%s()  ********* END ***********", "onPbapEventDataInd");
        endLoad(pbap::PbapEvents::complete, "");
    }
}

// The library drops a load, running or paused, with the books it came from.
void PbapProxyServer::dropLoad() {
    endLoad(pbap::PbapEvents::aborted, "books not ready");
}

void PbapProxyServer::onCalllistReady(void* data) {
    bool ready = readyValue(data);
    OSW_debugOut(0, "PbapProxyServer::%s() : %d", "onCalllistReady", ready ? 1 : 0);
    PbapProxyServer& self = get();
    // Must be done before this callback returns, while the library still has the record. It also
    // posts the aborted event ahead of the not-ready one.
    if (!ready) {
        self.dropLoad();
    }
    self.m_calllistsReady = ready;
    // The change it reports, whatever came since.
    self.m_io.post([&self, ready] {
        pbap::PbapEvent event(pbap::PbapEvents::calllistReady);
        event.getParcels().add<bool>("ready") = ready;
        self.broadcastEvent(event);
    });
}

void PbapProxyServer::onPbReady(void* data) {
    bool ready = readyValue(data);
    OSW_debugOut(0, "PbapProxyServer::%s() : %d", "onPbReady", ready ? 1 : 0);
    PbapProxyServer& self = get();
    if (!ready) {
        // Ends the running pull whichever storage it reads, as dropLoad() does not look at
        // m_storage.
        self.dropLoad();
    }
    self.m_phonebookReady = ready;
    self.m_io.post([&self, ready] {
        pbap::PbapEvent event(pbap::PbapEvents::phonebookReady);
        event.getParcels().add<bool>("ready") = ready;
        self.broadcastEvent(event);
    });
}

// ---- transport hooks ----

void PbapProxyServer::onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) {
    (void)t;
    // Only logged: a running load and the service link state stay as they are.
    OSW_debugOut(0, "PbapProxyServer::%s() armi connection error: %s", "onConnectionError",
                 ec.message().c_str());
}

void PbapProxyServer::onConnected(tarn::armi::Transport& t) {
    (void)t;
}

void PbapProxyServer::onAcceptError(const tarn::armi::ErrorCode& ec) {
    OSW_debugOut(0, "PbapProxyServer::%s() armi accept error: %s", "onAcceptError", ec.message().c_str());
}
