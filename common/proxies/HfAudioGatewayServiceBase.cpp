#include "HfAudioGatewayServiceBase.h"

HfAudioGatewayServiceBase::HfAudioGatewayServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
    registerMethod(makeFullyQualifiedName("createServiceLink"), &HfAudioGatewayInterface::createServiceLink);
    registerMethod(makeFullyQualifiedName("disconnectServiceLink"),
                   &HfAudioGatewayInterface::disconnectServiceLink);
    registerMethod(makeFullyQualifiedName("getGatewayFeatures"),
                   &HfAudioGatewayInterface::getGatewayFeatures);
    registerMethod(makeFullyQualifiedName("getGatewayIndicators"),
                   &HfAudioGatewayInterface::getGatewayIndicators);
    registerMethod(makeFullyQualifiedName("getGatewayHoldFeatures"),
                   &HfAudioGatewayInterface::getGatewayHoldFeatures);
    registerMethod(makeFullyQualifiedName("getGatewayHfIndicators"),
                   &HfAudioGatewayInterface::getGatewayHfIndicators);
    registerMethod(makeFullyQualifiedName("sendHfIndicators"), &HfAudioGatewayInterface::sendHfIndicators);
    registerMethod(makeFullyQualifiedName("reportHfIndicatorStatus"),
                   &HfAudioGatewayInterface::reportHfIndicatorStatus);
    registerMethod(makeFullyQualifiedName("enableExtendedErrors"),
                   &HfAudioGatewayInterface::enableExtendedErrors);
    registerMethod(makeFullyQualifiedName("answerCall"), &HfAudioGatewayInterface::answerCall);
    registerMethod(makeFullyQualifiedName("dialNumber"), &HfAudioGatewayInterface::dialNumber);
    registerMethod(makeFullyQualifiedName("redial"), &HfAudioGatewayInterface::redial);
    registerMethod(makeFullyQualifiedName("memoryDial"), &HfAudioGatewayInterface::memoryDial);
    registerMethod(makeFullyQualifiedName("hangUp"), &HfAudioGatewayInterface::hangUp);
    registerMethod(makeFullyQualifiedName("listCurrentCalls"), &HfAudioGatewayInterface::listCurrentCalls);
    registerMethod(makeFullyQualifiedName("enableCallerIdNotification"),
                   &HfAudioGatewayInterface::enableCallerIdNotification);
    registerMethod(makeFullyQualifiedName("enableCallWaitingNotification"),
                   &HfAudioGatewayInterface::enableCallWaitingNotification);
    registerMethod(makeFullyQualifiedName("performCallHoldAction"),
                   &HfAudioGatewayInterface::performCallHoldAction);
    registerMethod(makeFullyQualifiedName("generateDtmf"), &HfAudioGatewayInterface::generateDtmf);
    registerMethod(makeFullyQualifiedName("setNetworkOperatorFormat"),
                   &HfAudioGatewayInterface::setNetworkOperatorFormat);
    registerMethod(makeFullyQualifiedName("queryNetworkOperator"),
                   &HfAudioGatewayInterface::queryNetworkOperator);
    registerMethod(makeFullyQualifiedName("querySubscriberNumber"),
                   &HfAudioGatewayInterface::querySubscriberNumber);
    registerMethod(makeFullyQualifiedName("reportMicrophoneGain"),
                   &HfAudioGatewayInterface::reportMicrophoneGain);
    registerMethod(makeFullyQualifiedName("reportSpeakerValue"),
                   &HfAudioGatewayInterface::reportSpeakerValue);
    registerMethod(makeFullyQualifiedName("enableVoiceRecognition"),
                   &HfAudioGatewayInterface::enableVoiceRecognition);
    registerMethod(makeFullyQualifiedName("queryResponseHold"), &HfAudioGatewayInterface::queryResponseHold);
    registerMethod(makeFullyQualifiedName("responseHold"), &HfAudioGatewayInterface::responseHold);
    registerMethod(makeFullyQualifiedName("disableNrec"), &HfAudioGatewayInterface::disableNrec);
    registerMethod(makeFullyQualifiedName("getLatVoiceTag"), &HfAudioGatewayInterface::getLatVoiceTag);
    registerMethod(makeFullyQualifiedName("CSCSTest"), &HfAudioGatewayInterface::CSCSTest);
    registerMethod(makeFullyQualifiedName("CSCSRead"), &HfAudioGatewayInterface::CSCSRead);
    registerMethod(makeFullyQualifiedName("CSCSSet"), &HfAudioGatewayInterface::CSCSSet);
}
