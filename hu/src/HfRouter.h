// Hands-free router: the audio gateway that the head unit (channel 0) and the handset
// (channel 1) see, fed by the phone-side and modem-side hands-free gateway services.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bluesdk/hfg.h"
#include "bt/BtAddress.h"
#include "bt/BtTypes.h"
#include "hf/CallListItem.h"
#include "hf/HfGwIndicatorValue.h"
#include "hf/HfTypes.h"
#include "hu/src/HfgAudioRouter.h"
#include "hu/src/ProfileRouterBase.h"
#include "proxies/HfAudioGatewayProxy.h"
#include "util/SeamTimer.h"
#include "util/Status.h"
#include "util/TimeScale.h"
#include "util/Timer.h"
#include "util/event/EventEmitter.h"
#include "util/event/EventGroup.h"
#include "util/event/SystemEventNotifier.h"

class HfRouter : public util::EventEmitter, public ProfileRouterBase {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onHfgProxyConnected(util::Status status, const bt::BtAddress& address) = 0;
        virtual void onHfgProxyDisconnected(util::Status status, const bt::BtAddress& address) = 0;
    };

    // One queued AT command of the head unit or the handset.
    struct ATRequest {
        HfgChannel* channel = nullptr;
        util::Clock::time_point start;
        std::chrono::milliseconds timeout{0};
        std::function<void(ATRequest*)> handler;
        uint64_t id = 0;    // tells a later request at the same place from this one
        uint32_t link = 0;  // the channel's service link it came on
    };

    struct HfgProxyInstance : ProfileRouterBase::ProfileProxyInstance<HfAudioGatewayProxy, HfRouter> {
        HfgProxyInstance(ProfileProxyService service, const char* socketPath, HfRouter* router,
                         tarn::armi::IoService& io);
        // Written on the event loop, read also on the stack thread (call hold).
        std::atomic<uint8_t> m_call{0};
        std::atomic<uint8_t> m_callSetup{0};
        std::atomic<uint8_t> m_callHeld{0};
        bool m_waitNotified = false;
        // The running set-up or release of the side's link ends here at the latest.
        util::SeamTimer m_linkBound;
        // Service-level data the link's session still asks for once an earlier link's call of the
        // same method is answered (ServiceData bits).
        uint8_t m_dataOwed = 0;
    };

    // Which side owns the calls, and the merged call list.
    class CallManager {
    public:
        explicit CallManager(HfRouter* router) : m_router(router) {}
        void setCallService(bool set, ProfileProxyService side);
        void clear();
        bool isRingAllowed(ProfileProxyService side) const;
        bool waitNotify(ProfileProxyService side) const;
        bool callerIdNotify(ProfileProxyService side) const;
        // Merges the modem's and the phone's lists, keeping the head-unit indexes of known calls.
        std::vector<hf::CallListItem>& handleCallList(const std::vector<hf::CallListItem>& nadList,
                                                      const std::vector<hf::CallListItem>& phList);
        // Replaces a head-unit index by its call's gateway index and gives the side that owns the
        // call; false when no call has it.
        bool findHuIndex(unsigned char& index, ProfileProxyService& side) const;
        static std::size_t findLowestHuIndexItem(const std::vector<hf::CallListItem>& list);

        bool m_callOwnerSet = false;
        ProfileProxyService m_callOwner = nad;
        HfRouter* m_router;
        bool m_duplicateIncoming = false;
        std::vector<hf::CallListItem> m_callList;
    };

    static constexpr std::size_t kAtQueueLimit = 19;
    static constexpr std::size_t kAtQueueWarning = 3;
    static constexpr std::chrono::milliseconds kCallControlTimeout{29900};
    static constexpr std::chrono::milliseconds kOtherTimeout{9900};
    // A side's link set-up or release that its gateway has not finished by then is given up. The
    // modem's power change, which sets its link up or releases it, is answered within 150 s.
    static constexpr std::chrono::seconds kLinkChangeBound{180};

    HfRouter(tarn::armi::IoService& io, SystemEventNotifier& notifier, bool handsetEnabled);
    ~HfRouter() override;
    HfRouter(const HfRouter&) = delete;
    HfRouter& operator=(const HfRouter&) = delete;

    bool activate(util::ConnectionMode allowedModes, bool inBandRing);
    bool deactivate();

    // Links to the gateway services (event loop; connection manager).
    virtual unsigned long createServiceLink(util::ConnectionMode mode, const bt::BtAddress& address,
                                            bool phoneRequired, bool nadRequired);
    virtual unsigned long disconnectServiceLink();
    void setListener(Listener* listener) { m_listener = listener; }
    bool isConnected() const { return m_linkState == util::ConnectionState::connected; }
    bool isActiveCallWhileConnection() const;

    // Devices on the channels.
    unsigned long disconnectHuDevice();
    unsigned long disconnectBthDevice();
    bool isHuConnected() const;
    bool isBthConnected() const;
    void enableVoiceRecognitionFeature(bool on);

    // Call state.
    virtual bool isAnyCall() const;
    HfgAudioRouter& getAudioRouter() { return m_audioRouter; }
    bool isAnyCallOnPhone() const;
    bool isAnyCallOnNad() const;

    // Events of a gateway service (event loop).
    void onServiceEvent(ProfileProxyService side, const util::Event& event);

    // Kit callback (stack thread).
    static void staticOnHfgEvent(HfgChannel* channel, HfgCallbackParms* parms);
    static AtResults* allocateHfgResponse();
    static void releaseHfgResponse(AtResults* response);
    static const char* discReason(uint16_t reason);
    static uint32_t toHfgFeatures(const std::vector<hf::HfGwFeature>& features);
    // +CME ERROR code of a gateway error.
    static uint8_t toCmeCode(hf::CmeError error);

    // AT request queue.
    bool addAtRequest(HfgChannel& channel, std::chrono::milliseconds timeout,
                      const std::function<void(ATRequest*)>& handler);
    void nextAtRequest(ATRequest* req);
    void clearAtRequests();
    std::size_t heldAtRequests();

protected:
    Listener* m_listener = nullptr;

private:
    using Proxy = std::shared_ptr<HfAudioGatewayProxy>;
    using Cme = HfAudioGatewayInterface::CmeResult;
    using ErrorCode = tarn::armi::ErrorCode;
    enum class Gateway { call, command, phoneFirst };
    // What a link asks a gateway after it came up.
    enum ServiceData : uint8_t { features = 1, indicators = 2, holdFeatures = 4 };

    struct HfgInstance {
        HfgChannel channel{};
        HfgRegistration registration{};
        std::atomic<uint8_t> deviceType{0};
        // The type the connected device counts as (headunit or headset), 0 while none is.
        std::atomic<uint8_t> connectedAs{0};
        // Counts the channel's service links: a request of an earlier one is gone.
        std::atomic<uint32_t> link{0};
        util::EventGroup disconnectGroup;
    };

    // A response record and what it carries; lives until the kit is done with it.
    struct Response {
        AtResults results{};
        std::string text;
        HfgCallWaitParms wait{};
        HfgCallerIdParms callerId{};
        HfgCallListParms callList{};
        HfgSubscriberNum subscriber{};
        HfgNetworkOperator oper{};
    };

    // Channels.
    void onHfgEvent(HfgChannel* channel, HfgCallbackParms* parms);
    unsigned index(const HfgChannel* channel) const;
    HfgInstance& instanceOf(const HfgChannel* channel);
    bt::RemoteDeviceType lookUpType(const BD_ADDR& address) const;
    void onConnectionRequest(HfgChannel* channel, HfgCallbackParms* parms);
    void onServiceConnected(HfgChannel* channel, HfgCallbackParms* parms);
    void onServiceDisconnected(HfgChannel* channel, HfgCallbackParms* parms);
    void onHfIndicators(HfgChannel* channel, HfgCallbackParms* parms);
    bool disconnectDevice(bt::RemoteDeviceType type, BtStatus& status);
    bool isHeadset(const HfgChannel* channel);
    void updateConnectedFlags();

    // Sends toward the channels.
    std::vector<HfgChannel*> channels();
    static Response* newResponse();
    static BtStatus finish(Response* response, BtStatus status);
    BtStatus sendResult(HfgChannel* channel, uint16_t command, uintptr_t parms, const char* function,
                        const char* name);
    void hfgSetIndicatorValue(HfgChannel* channel, uint8_t indicator, uint8_t value);
    void hfgSendRing(HfgChannel* channel);
    void hfgCallWaiting(HfgChannel* channel, uint8_t classmap, uint8_t type, const std::string& number);
    void hfgSendCallerId(HfgChannel* channel, const std::string& number, uint8_t type);
    void hfgEnableVoiceRec(HfgChannel* channel, uint8_t state);

    // Gateway links.
    void onServiceLinkAnswer(ProfileProxyService side, const util::Status& status);
    void onDisconnectAnswer(ProfileProxyService side, const util::Status& status, bool connecting);
    // The side's link is down: its link session ends, and the next one begins.
    void sideDown(ProfileProxyService side);
    // The side's link set-up or release has started: it is given up at the bound.
    void awaitLinkChange(ProfileProxyService side);
    void linkChangeGivenUp(ProfileProxyService side);
    // The completion of a call made now in the side's link session: a transport error counts
    // always, the answer only while the session lasts (else stale runs).
    template <class Result>
    tarn::armi::Completion<Result> inSession(ProfileProxyService side, const char* function,
                                             std::function<void(const Result&)> apply,
                                             std::function<void()> stale = {});
    void processConnectionResult();
    void processDisconnectionResult();
    void onConnectionEvent(ProfileProxyService side, const util::Event& event);
    void connectSide(ProfileProxyService side, const std::string& address);
    void disconnectSide(ProfileProxyService side, bool connecting);
    // The side's link went down: its calls end, then the link state follows.
    void sideDisconnected(ProfileProxyService side);
    // The side's service went away: the same, unless its link is down already.
    void gatewayGone(ProfileProxyService side);
    // A side whose link is up but whose service has gone goes down (on the event loop).
    void noticeGone(ProfileProxyService side);
    // Both sides' features with the local features of `side`, and the indicators and hold
    // features of `callsOf`.
    void getPhServiceLevelConnData(ProfileProxyService side, ProfileProxyService callsOf);
    void askServiceData(ProfileProxyService side, ServiceData what);
    void onGatewayFeatures(ProfileProxyService side, const HfAudioGatewayInterface::FeaturesResult& r);
    void onGatewayIndicators(ProfileProxyService side, const HfAudioGatewayInterface::IndicatorsResult& r);
    void onGatewayHoldFeatures(ProfileProxyService side,
                               const HfAudioGatewayInterface::HoldFeaturesResult& r);
    void localFeatureStep(ProfileProxyService side);
    void resetAfterDisconnection(bool notify);
    HfgProxyInstance& instance(ProfileProxyService side) { return side == nad ? m_nadProxy : m_phProxy; }
    const HfgProxyInstance& instance(ProfileProxyService side) const {
        return side == nad ? m_nadProxy : m_phProxy;
    }
    // The side's link is up and its service still there.
    bool isUp(ProfileProxyService side) const {
        const HfgProxyInstance& s = instance(side);
        return s.m_state == util::ConnectionState::connected && s.m_proxy && s.m_proxy->isOpen();
    }
    bool bothUp() const;
    // A call's transport error: the side's service is gone (unless the router closes its
    // proxies). True when there was one.
    bool failed(const char* function, const ErrorCode& ec, ProfileProxyService side);
    // The same for a call that serves a request: the request, when it still runs, is answered
    // with an error and ends.
    bool failed(const char* function, const ErrorCode& ec, ProfileProxyService side, ATRequest* req,
                uint64_t id);
    static bool callable(const Proxy& gateway, const char* method);
    // Posts to the event loop; dropped once the router is gone.
    void post(std::function<void()> task);

    // Gateway choice.
    Proxy proxy(ProfileProxyService side);
    Proxy proxy();
    Proxy callProxy();
    ProfileProxyService getProxyId(const Proxy& proxy) const;

    // Gateway events and indicators.
    void onHfgGwEvent(ProfileProxyService side, const util::Event& event);
    void manageEvIndicationValue(ProfileProxyService side, const hf::HfGwIndicatorValue& value);
    bool handleCallIndValue(ProfileProxyService side, uint8_t value);
    bool handleCallSetupIndValue(ProfileProxyService side, uint8_t value);
    bool handleCallHeldIndValue(ProfileProxyService side, uint8_t value);
    void storeCallState(ProfileProxyService side, const hf::HfGwIndicatorValue& value);
    void logCallStates(int decision) const;
    void sendCallIndicator(uint8_t value, bool modem);
    void sendCallSetupIndicator(uint8_t value, bool modem);
    void sendKitIndicator(uint8_t indicator, uint8_t value, bool modem);
    // The modem alone: the battery shows full.
    void showFullBattery();
    void callWaitingToChannels(uint8_t classmap, uint8_t type, const std::string& number);
    void clearCallIndicators();
    void callHangUp();
    bool bothLinked() const;
    bool sideHasCall(ProfileProxyService side) const;
    void requeryNetworkOperator();
    void phoneCallIndicatorsAdjustment(const std::vector<hf::CallListItem>& calls);
    void voiceRecognitionResult(bool state);

    // AT requests.
    void runAtQueue();
    void startAtRequest(ATRequest* req);
    void runAtHandler(ATRequest* req);
    // The request runs and its device is still on the channel.
    bool isCurrent(const ATRequest* req, uint64_t id);
    bool isLate(const ATRequest* req) const;
    // Past its deadline: logged as "<function>() ch[n]<label>AT command timeout" and answered
    // with an error. True when late.
    bool answeredLate(ATRequest* req, const char* function, const char* label = "");
    bool answeredLate(ATRequest* req, const char* function, ProfileProxyService side);
    // The device that sent it has left the channel.
    bool isGone(const ATRequest* req);
    void onAtDeadline(uint64_t id);
    // A device left the channel: its waiting requests go, the running one ends unanswered.
    void dropAtRequests(HfgChannel* channel);
    void endGoneRequest();
    bool gatewayFree(ATRequest* req, const Proxy& gateway, const char* method);
    void resumeWaiting(ProfileProxyService side, const char* method);
    void resume(uint64_t id);
    // The answers to a request go nowhere once its device has left the channel.
    void answerWithOk(HfgChannel* channel);
    void answerWithOk(ATRequest* req);
    void answerWithError(HfgChannel* channel, hf::CmeError error);
    void answerWithError(ATRequest* req, hf::CmeError error);
    void answerWithOkOrError(bool ok, ATRequest* req, hf::CmeError error);
    void responseCallListWithError(hf::CmeError error);
    void endPendingAfterDisconnection();
    void queueCommand(HfgChannel* channel, std::chrono::milliseconds timeout,
                      const std::function<void(ATRequest*)>& handler);

    // AT command relay.
    void onAtCommand(HfgChannel* channel, HfgCallbackParms* parms);
    void runCommon(ATRequest* req, const char* method, Gateway gateway, hf::CmeError noGateway,
                   const std::function<void(HfAudioGatewayProxy&, tarn::armi::Completion<Cme>)>& call);
    tarn::armi::Completion<Cme> commonCompletion(ATRequest* req, ProfileProxyService side, const char* method,
                                                 std::function<void(const Cme&)> before = {});
    void mirrorToPhone(const char* method,
                       const std::function<void(HfAudioGatewayProxy&, tarn::armi::Completion<Cme>)>& call);
    void runNotification(ATRequest* req, bool enable, bool callerId);
    void runVoiceRecognition(ATRequest* req, bool enable);
    void runResponseHold(ATRequest* req, bool query, hf::RespHoldAction action);
    void runVoiceTag(ATRequest* req);
    void runExtendedErrors(ATRequest* req);
    void onATCommandData(HfgChannel* channel, HfgCallbackParms* parms);
    void runUnsupported(ATRequest* req);
    // 0 when the character-set command took the text, 1 when not.
    int onCSCSCommand(HfgChannel* channel, const std::string& text);
    Proxy chooseGateway(Gateway gateway);

    // Current call list. phIndChanged: an indicator of either side changed, so a collection that
    // runs now describes the calls before it and answers no waiting AT+CLCC.
    void callListUpdate(bool phIndChanged);
    // The mode changed between one side and both: the calls listed are collected again, in the
    // form and with the indexes of the new mode.
    void callListAfterModeChange();
    void onCallListTimer(bool expired);
    void listCurrentCalls();
    void combineCurrentNadCalls(std::vector<hf::CallListItem> phList);
    void sendCollectedList(bool combined);
    void finishCollection();
    void failCollection(bool clearList);
    void sendCallList(const std::vector<hf::CallListItem>& list, HfgChannel* channel, bool combined);
    void runListCurrentCalls(ATRequest* req);

    // Call hold.
    void onCallHold(HfgChannel* channel, const HfgCallbackParms* parms);
    void runCallHold(ATRequest* req, unsigned char index, hf::HoldAction action);
    void handleCallHold(unsigned char index, hf::HoldAction action, ATRequest* req);
    void handleCallHoldAction(unsigned char index, hf::HoldAction action, ATRequest* req,
                              const Proxy& gateway);

    // Network operator, subscriber number and character set.
    void runSetNetworkOperatorFormat(ATRequest* req);
    void runQueryNetworkOperator(ATRequest* req);
    void queryNetworkOperator();
    void queryNetworkOperatorForProxy(ProfileProxyService side);
    void onNetworkOperator(ProfileProxyService side, util::Status status, hf::CmeError error,
                           const std::string& text);
    void failNetworkOperatorQuery();
    void sendNetworkOperator(HfgChannel* channel, const std::string& text);
    void runQuerySubscriberNumber(ATRequest* req);
    void runCharacterSet(ATRequest* req, const char* what, const std::string& text);
    void sendCharacterSetError(ATRequest* req, hf::CmeError error);
    // The operator name behind its side's marker, cut to whole characters.
    static std::string operatorText(ProfileProxyService side, const std::string& name);
    static uint8_t typeOfAddress(hf::NumberFormat format);

    static HfRouter* m_instance;

    HfgProxyInstance m_phProxy;
    HfgProxyInstance m_nadProxy;
    HfgInstance m_hfg[2];
    util::ConnectionState m_linkState = util::ConnectionState::disconnected;
    bool m_phRequired = false;
    bool m_nadRequired = false;
    bool m_disconnectRequested = false;
    util::ConnectionMode m_connMode = static_cast<util::ConnectionMode>(0);
    util::ConnectionMode m_allowedModes = static_cast<util::ConnectionMode>(0);
    HfgAudioRouter m_audioRouter;
    bool m_handsetEnabled;
    bool m_inBandRing = true;
    uint32_t m_phFeatures = 0;
    uint32_t m_nadFeatures = 0;
    // The side for which the local features are set.
    ProfileProxyService m_dataSide = ph;
    CallManager m_callManager;

    std::deque<ATRequest> m_atRequestQueue;
    std::deque<ATRequest> m_atRequestCurrent;
    std::mutex m_atRequestMutex;
    uint64_t m_atRequestIds = 0;  // under m_atRequestMutex
    util::Timer m_atDeadline;
    // The running request waits for a pending reply of this side's method.
    struct Waiting {
        uint64_t id = 0;
        ProfileProxyService side = ph;
        std::string method;
    } m_waiting;

    bool m_voiceRecognition = false;
    bool m_activeCallWhileConnection = false;
    std::atomic<bool> m_huConnected{false};
    std::atomic<bool> m_bthConnected{false};

    int m_callerIdNotification = 0;
    int m_callWaitingNotification = 0;

    ATRequest* m_pendingClccRequest = nullptr;
    ATRequest* m_pendingCopsRequest = nullptr;
    std::string m_networkOperator;
    util::Timer m_callListTimer;
    bool m_callInProg = false;
    uint8_t m_callListCountRequests = 0;
    bool m_phIndChanged = false;
    bool m_netOperInProg = false;
    uint8_t m_netOperCountRequests = 0;
    bool m_netOperRequery = false;

    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    static std::mutex m_responseMutex;
    static std::map<AtResults*, std::unique_ptr<Response>> m_responses;
};
