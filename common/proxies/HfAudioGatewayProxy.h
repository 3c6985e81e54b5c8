// Client stub of the hands-free gateway interface; one call of each method at a time.
#pragma once

#include "HfAudioGatewayInterface.h"
#include "ProxyHelper.h"

class HfAudioGatewayProxy : public ProxyHelper<HfAudioGatewayInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;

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
};
