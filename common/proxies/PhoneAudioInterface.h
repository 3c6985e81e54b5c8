// The call-audio (SCO) path between dovrel and a connected phone.
#pragma once

#include "bt/BtAddress.h"
#include "proxies/BtDspVoiceType.h"
#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/event/Event.h"

// Each entry gives M a name and a parenthesised parameter list; the parentheses keep the commas in
// the list from splitting it into further macro arguments. The name is also the wire name, so
// renaming a method breaks peers built with the old one.
#define TARN_PHONE_AUDIO_METHODS(M)                                                            \
    M(connectAudio, (const bt::BtAddress& address, VoiceType type, Completion<BtStatus> done)) \
    M(disconnectAudio, (const bt::BtAddress& address, Completion<BtStatus> done))              \
    M(acceptAudio, (const bt::BtAddress& address, VoiceType type, Completion<> done))          \
    M(rejectAudio, (const bt::BtAddress& address, unsigned char flag, Completion<> done))      \
    M(confirmCodec, (VoiceType type, Completion<> done))                                       \
    M(fadeOut, (bool enable, Completion<> done))

class PhoneAudioInterface {
public:
    static constexpr const char* interfaceName = "PhoneAudioInterface";
    static constexpr const char* socketPath = proxies::kPhoneAudioSocketPath;

    using BtStatus = unsigned long;
    using VoiceType = BtDspInterface::VoiceType;

    // The void default lets the table write Completion<> for a call that answers with an error
    // code alone.
    template <class R = void>
    using Completion = tarn::armi::Completion<R>;

    // Has to come after the aliases, as the table's parameter lists use BtStatus, VoiceType and
    // Completion unqualified.
    TARN_ARMI_INTERFACE(PhoneAudioInterface, TARN_PHONE_AUDIO_METHODS)
};
