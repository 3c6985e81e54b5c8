// The modem's voice telephony as a hands-free audio gateway: the request methods answer at
// once or when the modem library completes; the library's events become indicator, RING,
// caller-id and call-end broadcasts.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hf/CallListItem.h"
#include "hf/HfGwEvent.h"
#include "nad/src/CallState.h"
#include "proxies/HfAudioGatewayServiceBase.h"
#include "tarn/armi/Flavour.h"

class HfProxyAudioGw : public HfAudioGatewayServiceBase {
public:
    HfProxyAudioGw(tarn::armi::Acceptor& acceptor, tarn::armi::IoService& io);
    ~HfProxyAudioGw() override;

    static HfProxyAudioGw& get();

    bool initialize();
    void deinitialize();

    void createServiceLink(const std::string& address, Completion<Status> done) override;
    void disconnectServiceLink(Completion<Status> done) override;
    void getGatewayFeatures(Completion<FeaturesResult> done) override;
    void getGatewayIndicators(Completion<IndicatorsResult> done) override;
    void getGatewayHoldFeatures(Completion<HoldFeaturesResult> done) override;
    void getGatewayHfIndicators(Completion<HfIndicatorsResult> done) override;
    void sendHfIndicators(const HfIndicators& indicators, Completion<CmeResult> done) override;
    void reportHfIndicatorStatus(const std::pair<unsigned short, unsigned int>& status,
                                 Completion<CmeResult> done) override;
    void enableExtendedErrors(Completion<CmeResult> done) override;
    void answerCall(Completion<CmeResult> done) override;
    void dialNumber(const std::string& number, Completion<CmeResult> done) override;
    void redial(Completion<CmeResult> done) override;
    void memoryDial(const std::string& location, Completion<CmeResult> done) override;
    void hangUp(Completion<CmeResult> done) override;
    void listCurrentCalls(Completion<CallListResult> done) override;
    void enableCallerIdNotification(bool enable, Completion<CmeResult> done) override;
    void enableCallWaitingNotification(bool enable, Completion<CmeResult> done) override;
    void performCallHoldAction(unsigned char index, hf::HoldAction action,
                               Completion<CmeResult> done) override;
    void generateDtmf(unsigned char tone, Completion<CmeResult> done) override;
    void setNetworkOperatorFormat(Completion<CmeResult> done) override;
    void queryNetworkOperator(Completion<TextResult> done) override;
    void querySubscriberNumber(Completion<SubscriberResult> done) override;
    void reportMicrophoneGain(unsigned char gain, Completion<CmeResult> done) override;
    void reportSpeakerValue(unsigned char volume, Completion<CmeResult> done) override;
    void enableVoiceRecognition(bool enable, Completion<CmeResult> done) override;
    void queryResponseHold(Completion<RespHoldResult> done) override;
    void responseHold(hf::RespHoldAction action, Completion<RespHoldResult> done) override;
    void disableNrec(Completion<CmeResult> done) override;
    void getLatVoiceTag(Completion<TextResult> done) override;
    void CSCSTest(Completion<TextResult> done) override;
    void CSCSRead(Completion<TextResult> done) override;
    void CSCSSet(std::string command, Completion<CmeResult> done) override;

    // Library side: any thread; they post what reaches the client.
    void onGsmEvent(int id, void* data);
    void onHfEventGwIndicatorChange(hf::HfGwIndicator indicator, unsigned char value);
    // Answers every owed request with the code (through the event loop).
    void onCloseActiveOperations(int code);

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

    // Requests handed to the library whose answer is owed.
    enum Owed { answerOwed, dialOwed, redialOwed, memoryDialOwed, hangUpOwed, callMgmOwed, kOwedCount };

private:
    friend struct HfLibraryCompletions;

    // Completion of an owed request (library thread, or the loop when the library completes
    // inside the call): answered once, through the loop.
    void completeOwed(Owed kind, int code);
    void sendOwedAnswer(Owed kind, int code);
    // Takes back an owed request that the library refused; false when its completion already ran.
    bool takeBackOwed(Owed kind);
    CmeResult makeOperationResult(int code) const;
    bool refuseWhileLinkDown(const Completion<CmeResult>& done);
    // released: a release was asked while the set-up was under way, which then failed.
    void onLinkConnected(int powerMode, int code, bool released);
    void onLinkDisconnected(int code);
    void reportFakeCallSetup();
    void onCallList(const gsm_calllist_t& list);
    void onRegistration(int state, bool hasOperator);
    void onHfNotifyEvent();
    void onHfNotifyWaitingEvent();
    void onHfNoCarrier();
    void postCallEnd(hf::HfGwEvents::EventId id, const char* function);
    void storeAndReportSignal(bool report);
    void post(std::function<void()> fn);

    static HfProxyAudioGw* m_instance;

    tarn::armi::IoService& m_io;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_linkUp{false};
    std::atomic<bool> m_extendedErrors{false};
    std::atomic<bool> m_callerIdNotification{false};
    std::atomic<bool> m_callWaitingNotification{false};
    std::atomic<bool> m_dialAccepted{false};
    std::atomic<bool> m_waitingNotified{false};
    std::atomic<bool> m_owed[kOwedCount];
    std::atomic<bool> m_linkConnectOwed{false};
    std::atomic<bool> m_linkConnectReleased{false};
    std::atomic<bool> m_linkDisconnectOwed{false};
    nad::GwIndicators m_indicators;
    uint32_t m_dtmfCounter = 0;
    std::vector<hf::HfGwIndicatorValue> m_indicatorTable;  // event loop only

    std::mutex m_callListMutex;
    std::vector<hf::CallListItem> m_callList;
    util::Status m_callListStatus = util::Status::noConnection;
    hf::CmeError m_callListError = hf::CmeError::no;
    nad::CallState m_callState;     // library thread
    nad::FallbackCheck m_fallback;  // library thread
};
