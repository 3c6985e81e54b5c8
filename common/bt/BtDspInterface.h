// The audio path ("DSP") of a Bluetooth service: prepared for a call, started and stopped
// with the SCO link, completion reported through a callback.
#pragma once

#include <cstdint>
#include <functional>

#include "util/Status.h"

class BtDspInterface {
public:
    // 2 is wide band (mSBC), any other value narrow band (CVSD); 2 bytes on the wire.
    enum VoiceType : std::uint16_t { NBS = 1, WBS = 2 };
    enum Events { setup_complete = 1, start_complete = 2 };
    using Callback = std::function<void(Events, util::Status)>;

    virtual bool initialize() = 0;
    virtual void setNegotiatedSpeechType(VoiceType type) = 0;
    virtual void setRequestedSpeechType(VoiceType type) = 0;
    virtual util::Status set(VoiceType type) = 0;
    virtual util::Status set() = 0;
    virtual util::Status start(uint16_t scoHandle, VoiceType type) = 0;
    virtual util::Status stop() = 0;
    virtual void connect(Callback callback) = 0;
    virtual util::Status destroy() = 0;
    virtual ~BtDspInterface() = default;

    static const char* toString(VoiceType type) { return type == WBS ? "WBS" : "NBS"; }
};
