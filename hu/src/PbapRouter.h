// Phonebook router: the PBAP server toward the head unit, fed by the phone-side and modem-side
// phonebook services; in phone-and-modem mode it merges the two sides' call histories.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bluesdk/pbaps.h"
#include "bt/BtAddress.h"
#include "hf/pbap/PbapEvent.h"
#include "hf/pbap/PbapRecords.h"
#include "hu/src/ProfileRouterBase.h"
#include "hu/src/RelayBuffer.h"
#include "hu/src/VcardText.h"
#include "proxies/PbapServerProxy.h"
#include "tarn/armi/Flavour.h"
#include "util/Status.h"
#include "util/event/EventEmitter.h"
#include "util/event/EventGroup.h"
#include "util/event/SystemEvent.h"
#include "util/event/SystemEventNotifier.h"

class PbapRouter : public util::EventEmitter, public ProfileRouterBase {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onPbapProxyConnected(util::Status status, const bt::BtAddress& address) = 0;
        virtual void onPbapProxyDisconnected(util::Status status, const bt::BtAddress& address) = 0;
    };

    enum CallListId : uint8_t { none = 0, ich = 1, och = 2, mch = 3, cch = 4 };

    struct PbapProxyInstance : ProfileRouterBase::ProfileProxyInstance<PbapServerProxy, PbapRouter> {
        using ProfileProxyInstance::ProfileProxyInstance;
        bool m_calllistsReady = false;
        bool m_phonebookReady = false;
        bool m_calllistsQueryPending = false;
        bool m_phonebookQueryPending = false;
        bool m_pulling = false;
        // The side let a merge pull time out: the rest of that merge goes on without it.
        bool m_mergeStalled = false;
        CallListId m_callListId = none;
    };

    static constexpr std::size_t kBufferSize = 300000;
    static constexpr std::size_t kProxyContinueFree = 8000;
    static constexpr std::size_t kServerContinueFill = 9999;
    static constexpr uint8_t kServiceUnavailable = 0x53;
    // How long a merge waits for the sides' pulls of one history.
    static constexpr std::chrono::milliseconds kMergeTimeout{30000};

    PbapRouter(tarn::armi::IoService& io, SystemEventNotifier& notifier);
    ~PbapRouter() override;
    PbapRouter(const PbapRouter&) = delete;
    PbapRouter& operator=(const PbapRouter&) = delete;

    virtual bool activate(util::ConnectionMode mode);
    virtual bool deactivate();
    virtual unsigned long createServiceLink(util::ConnectionMode mode, const bt::BtAddress& address);
    virtual unsigned long disconnectServiceLink();
    virtual unsigned long disconnectHuDevice();
    virtual void allowConnectionByTrigger(bool allowed) { m_connectionByTriggerAllowed = allowed; }
    bool isConnectionByTriggerAllowed() const { return m_connectionByTriggerAllowed; }
    virtual void setDefaultSettings() { m_address = bt::BtAddress(); }
    void setListener(Listener* listener) { m_listener = listener; }

    bool isConnected() const { return m_state == 2 || m_state == 3 || m_state == 5; }
    bool areCalllistsReady() const { return m_state == 5 && m_calllistsReady; }
    bool isPhonebookReady() const { return m_state == 5 && m_phonebookReady; }
    bool reloadCalllists();

    void onServiceEvent(ProfileProxyService side, const util::Event& event);
    static void serverStaticCallback(PbapServerCallbackParms* parms);

    // For the relay's measurements: the most bytes the buffer and the staging held at once.
    std::size_t peakBufferUse() const { return m_buffer.peakSize(); }
    std::size_t peakStaged() const { return m_buffer.peakStaged(); }
    std::size_t stagedBytes() const { return m_buffer.staged(); }
    // The merged history of a list (ich, och, mch, cch).
    const std::string& mergedList(CallListId id) const;

    static PbapRouter* m_instance;

protected:
    Listener* m_listener = nullptr;

private:
    using ErrorCode = tarn::armi::ErrorCode;
    using EntryParams = std::tuple<std::string, std::vector<pbap::VcardSelectorBit>, pbap::VcardFormat>;
    using SetPbStep = std::tuple<std::string, std::vector<pbap::SetPbFlag>, bool>;

    void post(std::function<void()> task);
    PbapProxyInstance& instance(ProfileProxyService side) { return side == nad ? m_nadProxy : m_phProxy; }

    // Links and readiness.
    void onLinkAnswer(ProfileProxyService side, const util::Status& status, const ErrorCode& ec,
                      bool trigger);
    friend class ProfileRouterBase::ProfileProxyInstance<PbapServerProxy, PbapRouter>;
    // A call's transport error: the side's service is gone, and its link goes down with it.
    bool gone(ProfileProxyService side, const char* function, const ErrorCode& ec);
    // The side's link is down: the head unit's operation there ends, and nothing of the side's
    // earlier session applies any more.
    void linkDown(ProfileProxyService side);
    // The address the side's link is set up for.
    std::string linkAddress(ProfileProxyService side) const;
    void restoreLink(ProfileProxyService side);
    void onDisconnectAnswer(ProfileProxyService side, const util::Status& status, const ErrorCode& ec);
    void onConnectionEvent(ProfileProxyService side, const util::Event& event);
    void sideDown(ProfileProxyService side);
    void processConnectionResult();
    void processDisconnectionResult();
    void getServerFeatures();
    bool sidesAgree(bool PbapProxyInstance::*ready, bool PbapProxyInstance::*pending) const;
    void processServerCalllistsReady();
    void processServerPhonebookReady();
    void phonebookReadyForHu(bool resume);
    void emitReady(util::SystemEvents::EventId id);
    void connectingByTrigger();
    void connectionTriggerResult();
    void connectionTriggerFailed();

    // Relay toward the head unit.
    void serverCallback(PbapServerCallbackParms* parms);
    void onStart(uint8_t oper);
    void onContinue(uint8_t oper);
    void onSetPhonebookStep(const SetPbStep& step);
    void onServicePbapEvent(ProfileProxyService side, const pbap::PbapEvent& event);
    void onDataRequest(PbapServerCallbackParms* parms);
    void endHuOperation();
    // The head unit's operation at its side: begun with the path replay or the pull, ended with
    // the side's answer or end, or cut when the head unit leaves it (the side then owes its end).
    util::RequestTag beginAtSide(ProfileProxyService side);
    void endAtSide();
    void cutAtSide();
    // For a side's answer of the head unit's operation: whether it applies. A stale one is dropped;
    // when it is the last word of the cut operation (`final`), the side owes nothing more.
    bool answerApplies(ProfileProxyService side, const util::RequestTag& tag, const char* what, bool final);
    // A side's event outside its current operation: dropped, or the owed end of a cut one.
    bool eventOfCutOperation(ProfileProxyService side, pbap::PbapEvents::EventId id);
    void onHuTransportDown();
    void onHuOperationOver();
    void refuse();
    void serveEmpty();
    bool triggerApplies() const;
    bool isPhoneProxyActive() const;
    int proxyForPhoneAndNad() const;  // 0 ph, 1 nad, -1 none
    PbapServerProxy& proxy();
    PbapServerProxy& proxy(ProfileProxyService side) { return *instance(side).m_proxy; }
    void proxyContinue(ProfileProxyService side);
    ProfileProxyService currentSide() const;
    std::string pullOperationPath() const;
    static std::string pathVectorToString(const std::vector<std::string>& path);
    CallListId whichMergedCallListRequested() const;
    void startPullingOnProxyServer();
    int setPhonebookOnProxyServer();
    void checkProxyContinue();
    bool mayProxyContinue() const;
    bool mayServerContinue() const;
    void serverRelease(ProfileProxyService side);
    void storeData(const std::vector<uint8_t>& bytes);
    void setPbParams(uint8_t missed, uint16_t size);
    void sendAbort(ProfileProxyService side, const util::RequestTag& cut);
    void armDisconnectTimer();

    // Merged call lists.
    void startMerge();
    void getCallList(CallListId id);
    void onMergePullAnswer(ProfileProxyService side, const util::Status& status);
    void pullForMerge(ProfileProxyService side, CallListId list);
    void processCallListResult();
    std::string& listText(CallListId id);
    void startPullingOnMergedCallList();
    void onMergeEvent(ProfileProxyService side, const pbap::PbapEvent& event);
    void onMergeData(ProfileProxyService side, const std::vector<uint8_t>& bytes);
    // Asks the side to abort its pull; a cut one is then no longer the merge's.
    void mergeAbort(ProfileProxyService side, bool cut);
    void armMergeTimer();
    void onMergeTimeout();

    PbapServerSession m_server{};
    PbapServerRegistration m_registerParams{};
    PbapServerPbParams m_serverParams{};
    uint32_t m_state = 0;
    bool m_disconnectRequested = false;
    util::ConnectionMode m_connMode{};
    util::ConnectionMode m_allowedModes{};
    util::EventGroup m_eventGroup;
    bool m_registered = false;
    bool m_triggerInProgress = false;
    bool m_connectionByTriggerAllowed = true;
    bool m_calllistsReady = false;
    bool m_phonebookReady = false;
    PbapProxyInstance m_phProxy;
    PbapProxyInstance m_nadProxy;

    // Relay.
    uint32_t m_currentOper = 0;
    pbap::PullPbParams m_pullPbParams;
    pbap::PullVcardListingParams m_listingParams;
    EntryParams m_entryParams;
    std::list<SetPbStep> m_setPhonebookQueue;
    std::vector<std::string> m_currentPath{std::string()};
    CallListId m_mergedList = none;
    bool m_pullStarted = false;
    // The head unit's operation was ended toward the kit; a later end of the side sends nothing.
    bool m_huOperEnded = false;
    // The head unit's transport sessions and operations.
    util::RequestScope m_hu;
    // The side the head unit's operation runs at (-1: none), and whether it pulls there already.
    int m_huSide = -1;
    bool m_pullAtSide = false;
    pbap::ParamsRxFlags m_paramsRxFlags;
    RelayBuffer m_buffer{kBufferSize};
    bool m_proxyWaiting = false;
    bool m_serverWaiting = false;
    uint32_t m_dataSize = 0;
    std::unique_ptr<tarn::armi::net::steady_timer> m_disconnectTimer;
    std::unique_ptr<tarn::armi::net::steady_timer> m_mergeTimer;

    // Merge.
    std::shared_ptr<std::string> m_nadCallListData;
    std::shared_ptr<std::string> m_phCallListData;
    std::string m_ichList, m_ochList, m_mchList, m_cchList;
    uint16_t m_listSizes[4] = {0, 0, 0, 0};
    uint16_t* m_currentListSize = nullptr;
    std::string m_listing;
    std::vector<vcard::Span> m_listingEntries;

    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
