// The speech type of an audio link, as the audio-path interface of the Bluetooth services
// names it; 2 bytes on the wire. 2 is wide band (mSBC), any other value narrow band (CVSD).
#pragma once

#include <cstdint>

class BtDspInterface {
public:
    enum VoiceType : std::uint16_t { NBS = 1, WBS = 2 };
};
