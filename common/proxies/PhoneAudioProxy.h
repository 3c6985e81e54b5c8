// Client stub of the phone audio interface; one call of each method at a time.
#pragma once

#include "PhoneAudioInterface.h"
#include "ProxyHelper.h"

class PhoneAudioProxy : public ProxyHelper<PhoneAudioInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;

    void connectAudio(const bt::BtAddress& address, VoiceType type, Completion<BtStatus> done) override;
    void disconnectAudio(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void acceptAudio(const bt::BtAddress& address, VoiceType type, Completion<> done) override;
    void rejectAudio(const bt::BtAddress& address, unsigned char flag, Completion<> done) override;
    void confirmCodec(VoiceType type, Completion<> done) override;
    void fadeOut(bool enable, Completion<> done) override;
};
