// The modem's SIM phonebook and call histories as PbapServerInterface: a pull has the modem
// library load the storage and streams each entry's text as events, block by block.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hf/pbap/PbapEvent.h"
#include "hf/pbap/PbapRecords.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/src/PbapTexts.h"
#include "proxies/PbapServerServiceBase.h"
#include "tarn/armi/Flavour.h"
#include "util/event/EventEmitter.h"

class PbapProxyServer : public util::EventEmitter, public PbapServerServiceBase {
public:
    PbapProxyServer(tarn::armi::Acceptor& acceptor, tarn::armi::IoService& io);
    ~PbapProxyServer() override;

    static PbapProxyServer& get();

    bool activate();
    bool deactivate();

    void createServiceLink(const std::string& address, Completion<util::Status> done) override;
    void disconnectServiceLink(Completion<util::Status> done) override;
    void getProfileFeatures(Completion<FeaturesResult> done) override;
    void setPhonebook(const SetPhonebookArgs& args, Completion<SetPhonebookResult> done) override;
    void pullPhonebook(const pbap::PullPbParams& params, Completion<util::Status> done) override;
    void pullVcardListing(const pbap::PullVcardListingParams& params, Completion<util::Status> done) override;
    void pullVcardEntry(const VcardEntryArgs& args, Completion<util::Status> done) override;
    void continueOper(Completion<util::Status> done) override;
    void abortOper(Completion<util::Status> done) override;
    void areCalllistsReady(Completion<bool> done) override;
    void isPhonebookReady(Completion<bool> done) override;

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    void onConnected(tarn::armi::Transport& t) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

private:
    // Library thread.
    static void loadingClbk(pb_storage_t* rec);
    static void onCalllistReady(void* data);
    static void onPbReady(void* data);
    void onPbapEventDataInd(pb_storage_t* rec);
    int setSyncParams(pb_storage_t* rec);
    void dropLoad();
    // The one final answer of the running pull (complete or aborted); nothing when none runs.
    void endLoad(pbap::PbapEvents::EventId id, const char* why);
    bool loadRuns();

    util::Status startLoad(pbap::OperId operation);
    void post(pbap::PbapEvent event);

    static PbapProxyServer* m_instance;

    tarn::armi::IoService& m_io;
    bool m_active = false;
    bool m_connected = false;
    std::atomic<bool> m_phonebookReady{false};
    std::atomic<bool> m_calllistsReady{false};
    std::vector<pbap::Phonebook> m_phonebooks;
    std::vector<pbap::SuppFeature> m_features;
    std::string m_folder;
    std::vector<pbap::SetPbFlag> m_setFlags;
    bool m_reset = false;

    // Written on the loop before a load starts, read by the library thread.
    std::mutex m_requestMutex;
    pbap::PullPbParams m_pbParams;
    pbap::PullVcardListingParams m_listingParams;
    std::string m_entryName;
    nad::VcardRequest m_entryRequest;
    int m_storage = nad::kStoreNone;
    pbap::OperId m_currentOperation = pbap::OperId::none;

    std::atomic<pb_storage_t*> m_pausedLoad{nullptr};
    // A pull was answered pending and owes its final answer (under m_pausedMutex).
    bool m_loadRuns = false;
    // Held while the loop resumes the paused load and while the library drops it: the library
    // reports the books not ready before it frees them. Taken after the library lock.
    std::mutex m_pausedMutex;
};
