// The call-audio (SCO) path between dovrel and a connected phone.
#pragma once

#include "BtAddress.h"
#include "BtDspVoiceType.h"
#include "Event.h"
#include "SocketPaths.h"
#include "tarn/armi/Completion.h"

class PhoneAudioInterface {
public:
    static constexpr const char* interfaceName = "PhoneAudioInterface";
    static constexpr const char* socketPath = proxies::kPhoneAudioSocketPath;

    using BtStatus = unsigned long;
    using VoiceType = BtDspInterface::VoiceType;

    template <class R = void>
    using Completion = tarn::armi::Completion<R>;

    virtual ~PhoneAudioInterface() = default;

    virtual void connectAudio(const bt::BtAddress& address, VoiceType type, Completion<BtStatus> done) = 0;
    virtual void disconnectAudio(const bt::BtAddress& address, Completion<BtStatus> done) = 0;
    virtual void acceptAudio(const bt::BtAddress& address, VoiceType type, Completion<> done) = 0;
    virtual void rejectAudio(const bt::BtAddress& address, unsigned char flag, Completion<> done) = 0;
    virtual void confirmCodec(VoiceType type, Completion<> done) = 0;
    virtual void fadeOut(bool enable, Completion<> done) = 0;
};
