// The board's call-audio route (controller PCM to the modem, the phone side or the local
// player), the call-audio requests toward dovrel's phone audio and the modem's speech
// bandwidth, and the audio events of both services handed to one receiver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "bt/BtAddress.h"
#include "bt/BtDspInterface.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/PhoneAudioProxy.h"
#include "tarn/armi/Flavour.h"
#include "util/Status.h"
#include "util/event/Event.h"

class AudioSwitch {
public:
    enum AudioEvents { selectedCodec = 0, acceptRequest = 1, connected = 2, disconnected = 3, features = 4 };
    enum AudioSource { nad = 0, phone = 1 };
    using Callback = std::function<void(AudioEvents, bt::BtAddress&, util::Status, AudioSource, uint16_t)>;

    static constexpr const char* routePath = "/dev/tarn/audioroute/config";

    explicit AudioSwitch(tarn::armi::IoService& io);
    ~AudioSwitch();
    AudioSwitch(const AudioSwitch&) = delete;
    AudioSwitch& operator=(const AudioSwitch&) = delete;

    static AudioSwitch& get();

    bool initialize(util::ConnectionMode mode);
    void associate(Callback callback);

    // Route changes, written at once in the calling thread.
    void switchPcmPhone();
    void switchPcmNad();
    void switchPcmAlsa();

    // From any thread; the calls go out on the event loop.
    void connectPhoneAudio(BtDspInterface::VoiceType type);
    void acceptPhoneAudioReq(BtDspInterface::VoiceType type);
    void rejectPhoneAudioReq(uint8_t reason);
    void disconnectPhoneAudio();
    void confirmCodec(BtDspInterface::VoiceType type);
    void fadeOut(bool fade);
    void switchNadSpeechMode(BtDspInterface::VoiceType type);
    // Link type of the phone's last audio request: 0 SCO, any other value eSCO.
    uint8_t lastRequestLinkType() const { return m_linkType; }

private:
    class PhoneAdapterListener : public PhoneAudioProxy::ServiceListener {
    public:
        explicit PhoneAdapterListener(AudioSwitch& owner) : m_owner(owner) {}
        void onServiceEvent(const util::Event& event) override;

    private:
        AudioSwitch& m_owner;
    };
    class NadAdapterListener : public NadAdapterProxy::ServiceListener {
    public:
        explicit NadAdapterListener(AudioSwitch& owner) : m_owner(owner) {}
        void onServiceEvent(const util::Event& event) override;

    private:
        AudioSwitch& m_owner;
    };

    bool writeRoute(char route, const char* failure);
    bool phoneInUse(const char* line, const char* function) const;
    // Runs `call` on the event loop while this switch lives.
    void post(std::function<void()> call);
    void onPhoneEvent(const util::Event& event);
    void onNadEvent(const util::Event& event);
    void notify(AudioEvents event, bt::BtAddress address, AudioSource source, uint16_t value);
    bt::BtAddress address();
    // Whether a call of the method can go to the phone's audio service now: one already on the wire
    // does the work of a second. With the service gone, a call the receiver waits for (`waited`)
    // takes the disconnection path.
    bool phoneCallable(const char* method, bool waited);
    // The phone's audio is gone with its service: the receiver hears it disconnected.
    void phoneAudioLost();
    // The end of a call the receiver waits for (accept, connect): a transport error is the phone's
    // audio lost.
    void waitedCallEnded(const tarn::armi::ErrorCode& ec, const char* okLine);

    tarn::armi::IoService& m_io;
    Callback m_callback;
    PhoneAdapterListener m_phoneListener;
    NadAdapterListener m_nadListener;
    std::shared_ptr<PhoneAudioProxy> m_phoneAudio;
    std::shared_ptr<NadAdapterProxy> m_nadAdapter;
    std::atomic<util::ConnectionMode> m_mode{util::ConnectionMode{}};
    std::mutex m_addressMutex;
    bt::BtAddress m_address;
    std::atomic<uint8_t> m_linkType{0};
    std::atomic<BtDspInterface::VoiceType> m_nadSpeechMode{BtDspInterface::NBS};
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    static AudioSwitch* m_instance;
};
