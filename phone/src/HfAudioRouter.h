// Audio of the hands-free link toward the phone. Later work builds the routing; until then the
// hooks only take note and no audio command is issued.
#pragma once

#include <cstdint>

#include "bluesdk/hf.h"
#include "hf/HfTypes.h"

class HfAudioRouter {
public:
    // What the router asks of the hands-free gateway.
    class AudioCommandHandler {
    public:
        virtual ~AudioCommandHandler() = default;
        virtual int createAudioLink(HfChannel* channel) = 0;
        virtual int completeCodecNegotiation(HfChannel* channel) = 0;
    };

    HfAudioRouter(HfChannel& channel, AudioCommandHandler& handler)
        : m_channel(channel), m_handler(handler) {}

    // Kit thread.
    void onServiceConnected(HfChannel*, const HfCallbackParms*) {}
    void onAudioConnected(HfChannel*, BtStatus, BtRemoteDevice*) {}
    void onAudioDisconnected(HfChannel*, uint16_t, BtRemoteDevice*) {}
    void onGatewayFeaturesEvent(HfChannel*, uint32_t) {}
    void onSelectedCodecInd(HfChannel*, uint16_t) {}
    // Event loop, before the command goes out.
    void onCallAccept(HfChannel*) {}
    void onCallHangUp(HfChannel*) {}
    void onCallHoldAction(HfChannel*, uint8_t, hf::HoldAction) {}

private:
    [[maybe_unused]] HfChannel& m_channel;
    [[maybe_unused]] AudioCommandHandler& m_handler;
};
