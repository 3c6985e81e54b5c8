// The hands-free gateway interface served for the phone: the kit's hands-free unit toward the
// phone, presented to the head-unit side as an audio gateway. Kit callbacks copy what they need
// on the stack thread and post the rest to the event loop, which owns every member below.
#pragma once

#include <asio/io_service.hpp>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bluesdk/hf.h"
#include "bt/BtAddress.h"
#include "hf/HfGwEvent.h"
#include "phone/src/BtAdapter.h"
#include "phone/src/HfAudioRouter.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "tarn/armi/Service.h"
#include "util/event/EventEmitter.h"
#include "util/event/EventGroup.h"

// The audio handler base is inherited privately, so outside code cannot treat the gateway as one;
// only the class itself can convert its this pointer to that type, as it must to hand itself to
// the router. Copying is deleted below because pending commands and the kit's channel are
// identified by address, and a copy would have different ones.
class HfProxyAudioGateway : public util::EventEmitter,
                            public tarn::armi::Service<HfAudioGatewayInterface>,
                            private HfAudioRouter::AudioCommandHandler {
public:
    using I = HfAudioGatewayInterface;

    HfProxyAudioGateway(tarn::armi::Acceptor& acceptor, ph::BtAdapter& adapter);
    ~HfProxyAudioGateway() override;
    HfProxyAudioGateway(const HfProxyAudioGateway&) = delete;
    HfProxyAudioGateway& operator=(const HfProxyAudioGateway&) = delete;

    // Returns a reference, so there is no way to report that no gateway exists; construct the
    // object before the first call.
    static HfProxyAudioGateway& get();

    bool initialize();
    bool deinitialize();

    void emit(const util::Event& event) override;

    // The address is only borrowed for the duration of the call, while the completion may run
    // later, so anything needed after returning has to be copied. The same holds for the other
    // reference parameters in this group.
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

    // Static because a plain kit callback carries no this pointer; its two arguments are the same
    // as those of the member onHfEvent, which needs an object.
    static void staticOnHfEvent(HfChannel* channel, HfCallbackParms* parms);
    void onHfEvent(HfChannel* channel, HfCallbackParms* parms);

protected:
    void onConnected(tarn::armi::Transport& transport) override;
    void onConnectionError(tarn::armi::Transport& transport, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

private:
    // Common base without the result type, so that HfCmd can hold a closure for any kind of
    // result. The virtual destructor lets a holder be destroyed correctly through this type.
    struct ClosureHolderBase {
        virtual ~ClosureHolderBase() = default;
    };
    template <class R>
    struct ClosureHolder : ClosureHolderBase {
        explicit ClosureHolder(Completion<R> c) : closure(std::move(c)) {}
        Completion<R> closure;
        bool called = false;
    };
    // One pending command: the kit's record, the text the kit reads until the completion, the
    // entries a call-list query has received, and the caller's closure.
    struct HfCmd {
        // The braces value-initialize the record, so a new command does not start with
        // indeterminate fields.
        HfCommand record{};
        // Leave this unchanged while the command is pending, since assigning to it may reallocate
        // the buffer the kit is still reading.
        std::string text;
        std::vector<hf::CallListItem> calls;
        // The result type is erased here, so whoever completes the command must use the type it
        // was allocated with: CmeResult for dialNumber, but CallListResult for listCurrentCalls.
        std::shared_ptr<ClosureHolderBase> holder;
    };
    using HfCmdPtr = std::shared_ptr<HfCmd>;

    int createAudioLink(HfChannel* channel) override;
    int completeCodecNegotiation(HfChannel* channel) override;

    template <class R>
    HfCmdPtr allocateHfCmd(Completion<R> done);
    // Takes the pointer by reference, so the caller's own pointer can be cleared along with the
    // command.
    void releaseHfCmd(HfCmdPtr& cmd);
    bool linkUp();
    // Sends one command: `send` calls the kit with the command; an answer other than pending
    // completes `done` at once with `empty` and the kit's status.
    template <class R, class Send>
    void sendCommand(const char* method, Completion<R> done, R empty, Send send);
    // R is deduced from the result passed in, not from the holder, so the argument's exact type
    // matters.
    template <class R>
    static bool complete(ClosureHolderBase& holder, const R& result);

    // Event-loop handlers of the kit's events.
    void onServiceConnected(const std::vector<uint8_t>& kinds, const bt::BtAddress& address, BtStatus status,
                            uint8_t errCode);
    void onServiceDisconnected(const bt::BtAddress& address, BtStatus status, uint8_t errCode);
    // The raw pointer is the key into m_commands; look it up there to reach the text, call entries
    // and closure that belong to it.
    void onResultData(HfCommand* command, util::Status status, const std::string& text);
    void onCommandComplete(HfCommand* command, util::Status status, hf::CmeError cme, uint8_t type);
    void setGwIndicator(hf::HfGwIndicator indicator, uint8_t value);
    // The address is a reference that may not outlive the kit callback, so the posted work needs
    // its own copy.
    void postConnection(int id, const bt::BtAddress& address, BtStatus status, uint8_t errCode);
    void broadcast(const hf::HfGwEvent& event);

    HfChannel m_channel{};
    bool m_registered = false;
    util::EventGroup m_eventGroup;
    std::vector<hf::HfGwFeature> m_gwFeatures;
    std::vector<hf::HfGwIndicatorValue> m_gwIndicators;
    std::vector<hf::HfGwHoldFeature> m_holdFeatures;
    HfIndicators m_hfIndicators;
    // Starts as a success with empty text, so the text alone shows whether a name has been stored.
    TextResult m_networkOperator{Status::success, hf::CmeError::no, {}};
    SubscriberResult m_subscriberNumber{
        Status::success, hf::CmeError::no, {}, 0, hf::NumberFormat::typeUnknown};
    // Query and set have separate results, so an answer to one does not overwrite the other.
    RespHoldResult m_respHoldQuery{Status::success, hf::CmeError::no, hf::RespHoldAction::no};
    RespHoldResult m_respHoldSet{Status::success, hf::CmeError::no, hf::RespHoldAction::no};
    TextResult m_voiceTag{Status::success, hf::CmeError::no, {}};
    // Members are initialized in declaration order, so the router is built before m_adapter and
    // m_io are bound; its initializer must use the constructor's parameters, not those two
    // references.
    HfAudioRouter m_audioRouter;
    // Held by reference, so the adapter must outlive the gateway.
    ph::BtAdapter& m_adapter;
    asio::io_service& m_io;
    // Keeps each command alive while the kit holds only a raw pointer to its record. Two pending
    // dials of the same number are still two entries, because the key is the record's address.
    // Erase an entry only once the kit has finished with the record, or the kit is left with a
    // dangling pointer.
    std::map<HfCommand*, HfCmdPtr> m_commands;

    static HfProxyAudioGateway* m_instance;
};
