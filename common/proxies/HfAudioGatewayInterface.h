// A telephone seen from the hands-free side: call control, gateway state and reports.
// dovrel serves it for the phone, kelvane for the modem.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CallListItem.h"
#include "Event.h"
#include "HfGwIndicatorValue.h"
#include "HfTypes.h"
#include "SocketPaths.h"
#include "Status.h"
#include "tarn/armi/Completion.h"

class HfAudioGatewayInterface {
public:
    static constexpr const char* interfaceName = "HfAudioGatewayInterface";
    static constexpr const char* phoneServiceSocketPath = proxies::kPhoneHfAudioGatewaySocketPath;
    static constexpr const char* nadServiceSocketPath = proxies::kNadHfAudioGatewaySocketPath;

    using Status = util::Status;
    using CmeResult = std::pair<util::Status, hf::CmeError>;
    using HfIndicators = std::map<unsigned short, bool>;
    using FeaturesResult = std::pair<util::Status, std::vector<hf::HfGwFeature>>;
    using IndicatorsResult = std::pair<util::Status, std::vector<hf::HfGwIndicatorValue>>;
    using HoldFeaturesResult = std::pair<util::Status, std::vector<hf::HfGwHoldFeature>>;
    using HfIndicatorsResult = std::pair<util::Status, HfIndicators>;
    using CallListResult = std::tuple<util::Status, hf::CmeError, std::vector<hf::CallListItem>>;
    using TextResult = std::tuple<util::Status, hf::CmeError, std::string>;
    using SubscriberResult =
        std::tuple<util::Status, hf::CmeError, std::string, unsigned char, hf::NumberFormat>;
    using RespHoldResult = std::tuple<util::Status, hf::CmeError, hf::RespHoldAction>;

    template <class R>
    using Completion = tarn::armi::Completion<R>;

    virtual ~HfAudioGatewayInterface() = default;

    virtual void createServiceLink(const std::string& address, Completion<Status> done) = 0;
    virtual void disconnectServiceLink(Completion<Status> done) = 0;
    virtual void getGatewayFeatures(Completion<FeaturesResult> done) = 0;
    virtual void getGatewayIndicators(Completion<IndicatorsResult> done) = 0;
    virtual void getGatewayHoldFeatures(Completion<HoldFeaturesResult> done) = 0;
    virtual void getGatewayHfIndicators(Completion<HfIndicatorsResult> done) = 0;
    virtual void sendHfIndicators(const HfIndicators& indicators, Completion<CmeResult> done) = 0;
    virtual void reportHfIndicatorStatus(const std::pair<unsigned short, unsigned int>& status,
                                         Completion<CmeResult> done) = 0;
    virtual void enableExtendedErrors(Completion<CmeResult> done) = 0;
    virtual void answerCall(Completion<CmeResult> done) = 0;
    virtual void dialNumber(const std::string& number, Completion<CmeResult> done) = 0;
    virtual void redial(Completion<CmeResult> done) = 0;
    virtual void memoryDial(const std::string& location, Completion<CmeResult> done) = 0;
    virtual void hangUp(Completion<CmeResult> done) = 0;
    virtual void listCurrentCalls(Completion<CallListResult> done) = 0;
    virtual void enableCallerIdNotification(bool enable, Completion<CmeResult> done) = 0;
    virtual void enableCallWaitingNotification(bool enable, Completion<CmeResult> done) = 0;
    virtual void performCallHoldAction(unsigned char index, hf::HoldAction action,
                                       Completion<CmeResult> done) = 0;
    virtual void generateDtmf(unsigned char tone, Completion<CmeResult> done) = 0;
    virtual void setNetworkOperatorFormat(Completion<CmeResult> done) = 0;
    virtual void queryNetworkOperator(Completion<TextResult> done) = 0;
    virtual void querySubscriberNumber(Completion<SubscriberResult> done) = 0;
    virtual void reportMicrophoneGain(unsigned char gain, Completion<CmeResult> done) = 0;
    virtual void reportSpeakerValue(unsigned char volume, Completion<CmeResult> done) = 0;
    virtual void enableVoiceRecognition(bool enable, Completion<CmeResult> done) = 0;
    virtual void queryResponseHold(Completion<RespHoldResult> done) = 0;
    virtual void responseHold(hf::RespHoldAction action, Completion<RespHoldResult> done) = 0;
    virtual void disableNrec(Completion<CmeResult> done) = 0;
    virtual void getLatVoiceTag(Completion<TextResult> done) = 0;
    virtual void CSCSTest(Completion<TextResult> done) = 0;
    virtual void CSCSRead(Completion<TextResult> done) = 0;
    virtual void CSCSSet(std::string command, Completion<CmeResult> done) = 0;
};
