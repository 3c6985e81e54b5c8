/*
 * Requests from the phone audio service arrive in onEvent and become audio link calls on
 * m_channel, while the gateway's features and codec choice flow the other way and set the speech
 * type under the phone's address. The type comes from one of two places: onGatewayFeaturesEvent
 * when the phone cannot negotiate codecs, otherwise onSelectedCodecInd.
 */
#include "phone/src/HfAudioRouter.h"

#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "phone/src/PhoneAudioService.h"

namespace {

constexpr uint32_t kCodecNegotiation = 0x200;
constexpr uint16_t kCodecCvsd = 1;

}  // namespace

HfAudioRouter::HfAudioRouter(HfChannel& channel, AudioCommandHandler& handler)
    : m_channel(channel), m_commandHandler(handler) {
    PhoneAudioService::get().connect(this, "HfAudioRoute");
}

HfAudioRouter::~HfAudioRouter() {
    // Uses find instead of get, because the service may already be gone when the router is
    // destroyed.
    if (PhoneAudioService* service = PhoneAudioService::find()) {
        service->disconnect(this);
    }
}

void HfAudioRouter::onEvent(const util::Event& event) {
    OSW_debugOut(1, "HfAudioRouter::%s() AUDIO EVENT", __func__);
    // The class is checked first, so that an event id of another class is not read as an audio
    // event id.
    if (event.getClassId() != bt::AudioEvent::classId) {
        return;
    }
    const auto* auev = dynamic_cast<const bt::AudioEvent*>(&event);
    OSW_ASSERT(nullptr != auev);
    switch (auev->getEventId()) {
        case bt::AudioEvents::EventIdConnectionRequest:
            (void)connect(&m_channel);
            break;
        case bt::AudioEvents::EventIdSelectedCodec:
            OSW_debugOut(1, "HfAudioRouter::%s() Selected codec confirmation", __func__);
            (void)m_commandHandler.completeCodecNegotiation(&m_channel);
            break;
        case bt::AudioEvents::EventIdDisconnectionRequest:
            (void)disconnect(&m_channel);
            break;
        default:
            break;
    }
}

util::Status HfAudioRouter::connect(HfChannel* channel) {
    const BtStatus s = HF_CreateAudioLink(channel);
    OSW_ERROR("status: %s", XAD_Decode("BtStatus", s));
    return bt::toStatus(s);
}

util::Status HfAudioRouter::disconnect(HfChannel* channel) {
    if (channel == nullptr) {
        return util::Status::failed;
    }
    const BtStatus s = HF_DisconnectAudioLink(channel);
    OSW_ERROR("Status: %s", XAD_Decode("BtStatus", s));
    return bt::toStatus(s);
}

void HfAudioRouter::onGatewayFeaturesEvent(HfChannel* channel, uint32_t features) {
    // A phone with bit 0x200 set reports its codec later through onSelectedCodecInd, so nothing is
    // decided here.
    if (features & kCodecNegotiation) {
        return;
    }
    OSW_debugOut(1, "HfAudioRouter::%s() Codec Negotiation NOT supported", __func__);
    BD_ADDR address;
    if (!HF_GetRemoteBDAddr(channel, &address)) {
        return;
    }
    PhoneAudioService::get().setSpeechType(bt::BtAddress(address), BtDspInterface::NBS);
}

void HfAudioRouter::onSelectedCodecInd(HfChannel* channel, uint16_t codec) {
    OSW_debugOut(1, "HfAudioRouter::%s() Selected codec  %s", __func__,
                 codec == kCodecCvsd ? "AT_CODEC_ID_CVSD" : "AT_CODEC_ID_MSBC");
    BD_ADDR address;
    if (!HF_GetRemoteBDAddr(channel, &address)) {
        return;
    }
    // An audio link that is already up is dropped before the service hears of the new codec.
    if (HF_IsAudioConnected(channel)) {
        OSW_debugOut(1, "HfAudioRouter::%s() Audio Connected", __func__);
        (void)disconnect(channel);
    }
    // Codec 1 gives NBS; any other id, such as 2, gives WBS.
    const auto type = codec == kCodecCvsd ? BtDspInterface::NBS : BtDspInterface::WBS;
    PhoneAudioService& service = PhoneAudioService::get();
    service.selectedCodecNotification(type);
    service.setSpeechType(bt::BtAddress(address), type);
}
