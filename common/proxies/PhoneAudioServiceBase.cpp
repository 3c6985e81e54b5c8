#include "PhoneAudioServiceBase.h"

PhoneAudioServiceBase::PhoneAudioServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
    registerMethod(makeFullyQualifiedName("connectAudio"), &PhoneAudioInterface::connectAudio);
    registerMethod(makeFullyQualifiedName("disconnectAudio"), &PhoneAudioInterface::disconnectAudio);
    registerMethod(makeFullyQualifiedName("acceptAudio"), &PhoneAudioInterface::acceptAudio);
    registerMethod(makeFullyQualifiedName("rejectAudio"), &PhoneAudioInterface::rejectAudio);
    registerMethod(makeFullyQualifiedName("confirmCodec"), &PhoneAudioInterface::confirmCodec);
    registerMethod(makeFullyQualifiedName("fadeOut"), &PhoneAudioInterface::fadeOut);
}
