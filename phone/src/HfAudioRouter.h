// Ties the hands-free channel toward the phone to the phone audio service: opens and drops the
// channel's audio link on the service's requests, confirms the codec the phone's gateway selected
// once the head-unit side has, and passes the gateway's codec decisions to the service.
#pragma once

#include <cstdint>

#include "bluesdk/hf.h"
#include "hf/HfTypes.h"
#include "util/Status.h"
#include "util/event/EventEmitter.h"

class HfAudioRouter : public util::EventEmitter::EventListener {
public:
    // What the router asks of the hands-free gateway.
    class AudioCommandHandler {
    public:
        virtual ~AudioCommandHandler() = default;
        virtual int createAudioLink(HfChannel* channel) = 0;
        virtual int completeCodecNegotiation(HfChannel* channel) = 0;
    };

    // Listens on the phone audio service, which must exist.
    HfAudioRouter(HfChannel& channel, AudioCommandHandler& handler);
    ~HfAudioRouter() override;
    HfAudioRouter(const HfAudioRouter&) = delete;
    HfAudioRouter& operator=(const HfAudioRouter&) = delete;

    // Event loop: the service's in-process requests.
    void onEvent(const util::Event& event) override;

    util::Status connect(HfChannel* channel);
    util::Status disconnect(HfChannel* channel);

    // Kit thread.
    void onServiceConnected(HfChannel*, const HfCallbackParms*) {}
    void onAudioConnected(HfChannel*, BtStatus, BtRemoteDevice*) {}
    void onAudioDisconnected(HfChannel*, uint16_t, BtRemoteDevice*) {}
    void onGatewayFeaturesEvent(HfChannel* channel, uint32_t features);
    void onSelectedCodecInd(HfChannel* channel, uint16_t codec);
    // Event loop, before the command goes out.
    void onCallAccept(HfChannel*) {}
    void onCallHangUp(HfChannel*) {}
    void onCallHoldAction(HfChannel*, uint8_t, hf::HoldAction) {}

private:
    HfChannel& m_channel;
    AudioCommandHandler& m_commandHandler;
};
