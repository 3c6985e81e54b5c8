#include "PhoneAudioProxy.h"

void PhoneAudioProxy::connectAudio(const bt::BtAddress& address, VoiceType type, Completion<BtStatus> done) {
    sendMethodCall("connectAudio", std::move(done), address, type);
}

void PhoneAudioProxy::disconnectAudio(const bt::BtAddress& address, Completion<BtStatus> done) {
    sendMethodCall("disconnectAudio", std::move(done), address);
}

void PhoneAudioProxy::acceptAudio(const bt::BtAddress& address, VoiceType type, Completion<> done) {
    sendMethodCall("acceptAudio", std::move(done), address, type);
}

void PhoneAudioProxy::rejectAudio(const bt::BtAddress& address, unsigned char flag, Completion<> done) {
    sendMethodCall("rejectAudio", std::move(done), address, flag);
}

void PhoneAudioProxy::confirmCodec(VoiceType type, Completion<> done) {
    sendMethodCall("confirmCodec", std::move(done), type);
}

void PhoneAudioProxy::fadeOut(bool enable, Completion<> done) {
    sendMethodCall("fadeOut", std::move(done), enable);
}
