#include "HfAudioGatewayProxy.h"

void HfAudioGatewayProxy::createServiceLink(const std::string& address, Completion<Status> done) {
    sendMethodCall("createServiceLink", std::move(done), address);
}

void HfAudioGatewayProxy::disconnectServiceLink(Completion<Status> done) {
    sendMethodCall("disconnectServiceLink", std::move(done));
}

void HfAudioGatewayProxy::getGatewayFeatures(Completion<FeaturesResult> done) {
    sendMethodCall("getGatewayFeatures", std::move(done));
}

void HfAudioGatewayProxy::getGatewayIndicators(Completion<IndicatorsResult> done) {
    sendMethodCall("getGatewayIndicators", std::move(done));
}

void HfAudioGatewayProxy::getGatewayHoldFeatures(Completion<HoldFeaturesResult> done) {
    sendMethodCall("getGatewayHoldFeatures", std::move(done));
}

void HfAudioGatewayProxy::getGatewayHfIndicators(Completion<HfIndicatorsResult> done) {
    sendMethodCall("getGatewayHfIndicators", std::move(done));
}

void HfAudioGatewayProxy::sendHfIndicators(const HfIndicators& indicators, Completion<CmeResult> done) {
    sendMethodCall("sendHfIndicators", std::move(done), indicators);
}

void HfAudioGatewayProxy::reportHfIndicatorStatus(const std::pair<unsigned short, unsigned int>& status,
                                                  Completion<CmeResult> done) {
    sendMethodCall("reportHfIndicatorStatus", std::move(done), status);
}

void HfAudioGatewayProxy::enableExtendedErrors(Completion<CmeResult> done) {
    sendMethodCall("enableExtendedErrors", std::move(done));
}

void HfAudioGatewayProxy::answerCall(Completion<CmeResult> done) {
    sendMethodCall("answerCall", std::move(done));
}

void HfAudioGatewayProxy::dialNumber(const std::string& number, Completion<CmeResult> done) {
    sendMethodCall("dialNumber", std::move(done), number);
}

void HfAudioGatewayProxy::redial(Completion<CmeResult> done) {
    sendMethodCall("redial", std::move(done));
}

void HfAudioGatewayProxy::memoryDial(const std::string& location, Completion<CmeResult> done) {
    sendMethodCall("memoryDial", std::move(done), location);
}

void HfAudioGatewayProxy::hangUp(Completion<CmeResult> done) {
    sendMethodCall("hangUp", std::move(done));
}

void HfAudioGatewayProxy::listCurrentCalls(Completion<CallListResult> done) {
    sendMethodCall("listCurrentCalls", std::move(done));
}

void HfAudioGatewayProxy::enableCallerIdNotification(bool enable, Completion<CmeResult> done) {
    sendMethodCall("enableCallerIdNotification", std::move(done), enable);
}

void HfAudioGatewayProxy::enableCallWaitingNotification(bool enable, Completion<CmeResult> done) {
    sendMethodCall("enableCallWaitingNotification", std::move(done), enable);
}

void HfAudioGatewayProxy::performCallHoldAction(unsigned char index, hf::HoldAction action,
                                                Completion<CmeResult> done) {
    sendMethodCall("performCallHoldAction", std::move(done), index, action);
}

void HfAudioGatewayProxy::generateDtmf(unsigned char tone, Completion<CmeResult> done) {
    sendMethodCall("generateDtmf", std::move(done), tone);
}

void HfAudioGatewayProxy::setNetworkOperatorFormat(Completion<CmeResult> done) {
    sendMethodCall("setNetworkOperatorFormat", std::move(done));
}

void HfAudioGatewayProxy::queryNetworkOperator(Completion<TextResult> done) {
    sendMethodCall("queryNetworkOperator", std::move(done));
}

void HfAudioGatewayProxy::querySubscriberNumber(Completion<SubscriberResult> done) {
    sendMethodCall("querySubscriberNumber", std::move(done));
}

void HfAudioGatewayProxy::reportMicrophoneGain(unsigned char gain, Completion<CmeResult> done) {
    sendMethodCall("reportMicrophoneGain", std::move(done), gain);
}

void HfAudioGatewayProxy::reportSpeakerValue(unsigned char volume, Completion<CmeResult> done) {
    sendMethodCall("reportSpeakerValue", std::move(done), volume);
}

void HfAudioGatewayProxy::enableVoiceRecognition(bool enable, Completion<CmeResult> done) {
    sendMethodCall("enableVoiceRecognition", std::move(done), enable);
}

void HfAudioGatewayProxy::queryResponseHold(Completion<RespHoldResult> done) {
    sendMethodCall("queryResponseHold", std::move(done));
}

void HfAudioGatewayProxy::responseHold(hf::RespHoldAction action, Completion<RespHoldResult> done) {
    sendMethodCall("responseHold", std::move(done), action);
}

void HfAudioGatewayProxy::disableNrec(Completion<CmeResult> done) {
    sendMethodCall("disableNrec", std::move(done));
}

void HfAudioGatewayProxy::getLatVoiceTag(Completion<TextResult> done) {
    sendMethodCall("getLatVoiceTag", std::move(done));
}

void HfAudioGatewayProxy::CSCSTest(Completion<TextResult> done) {
    sendMethodCall("CSCSTest", std::move(done));
}

void HfAudioGatewayProxy::CSCSRead(Completion<TextResult> done) {
    sendMethodCall("CSCSRead", std::move(done));
}

void HfAudioGatewayProxy::CSCSSet(std::string command, Completion<CmeResult> done) {
    sendMethodCall("CSCSSet", std::move(done), command);
}
