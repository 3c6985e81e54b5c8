// Call audio routing toward the head unit and the handset: the audio links of the two kit
// channels, the phone's and the modem's audio, the board's PCM route, the local ring tone,
// silent mode and the handset audio test.
#pragma once

// A standard header first: asio picks its allocator from the library's configuration, and every
// translation unit must see the same choice.
#include <cstddef>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "bluesdk/hfg.h"
#include "bt/BtAddress.h"
#include "bt/BtDspInterface.h"
#include "hf/HfTypes.h"
#include "hu/src/AlsaRingtone.h"
#include "hu/src/AudioStream.h"
#include "hu/src/AudioSwitch.h"
#include "hu/src/BTHAudioTest.h"
#include "tarn/armi/Flavour.h"
#include "util/PeerWait.h"
#include "util/Status.h"

// Codec checks on a kit channel.
namespace HfgUtil {
bool isCodecNegotiationNeeded(HfgChannel* channel, uint16_t codec);
bool isCodecNegotiationFinished(HfgChannel* channel, uint16_t codec);
}  // namespace HfgUtil

// Call flags shared by the stack thread and the event loop.
class CallState {
public:
    virtual ~CallState() = default;
    // Each flag owns one bit of m_flags: 1 active, 4 incoming, 8 outgoing, 16 voice tag. A setter
    // touches just its own bit, so flags can stand together: active(true) followed by
    // incomming(true) on a cleared state leaves 1 | 4 = 5.
    void active(bool on) { set(1, on); }
    void incomming(bool on) { set(4, on); }
    void outgoing(bool on) { set(8, on); }
    void VoiceTag(bool on) { set(16, on); }
    void clear() { m_flags = 0; }
    bool active() const { return any(1); }
    bool incomming() const { return any(4); }
    bool outgoing() const { return any(8); }
    bool VoiceTag() const { return any(16); }
    // The voice tag is left out on purpose of the mask: with only bit 16 set this is false, while
    // activeWithAudio() is true.
    bool activeAudio() const { return any(1 | 2 | 4 | 8); }
    // Unlike activeAudio(), a call that is merely incoming does not count: flags 4 give false here
    // and true there.
    bool activeOutgoing() const { return any(1 | 2 | 8); }
    bool activeWithAudio() const { return any(1 | 2 | 4 | 8 | 16); }
    // An incoming call does not block this ring tone, since flags 4 miss the mask. Once the call
    // is active as well, flags 5 hit bit 1 and the answer turns false.
    bool isRingtoneAllowed() const { return !any(1 | 2 | 8); }
    // Here an incoming call does block: flags 4 give false, where isRingtoneAllowed() gives true.
    // An active or outgoing call blocks both.
    bool isUsrRingtoneAllowed() const { return !any(1 | 4 | 8); }

private:
    void set(uint32_t bit, bool on) {
        if (on) {
            // The compound operators on the atomic are single read-modify-write steps, so two
            // threads changing different flags at once cannot lose one another's bit. A load
            // followed by a store would not give that.
            m_flags |= bit;
        } else {
            m_flags &= ~bit;
        }
    }
    // Loads m_flags once, so a query over several bits judges one consistent state. Two queries in
    // a row may see different ones.
    bool any(uint32_t bits) const { return (m_flags & bits) != 0; }
    std::atomic<uint32_t> m_flags{0};
};

// Ties together three pieces of state: the two kit channel slots in m_hfgaudio, the phone's and
// modem's audio in m_remoteState, and the call flags in m_callState. Events reach it both on the
// stack thread and on the event loop, which is why the slots use atomics and the remote state has
// a mutex. Static functions serve callers that hold no router; the rest works on one object.
class HfgAudioRouter {
public:
    // Audio state of one kit channel. Each field is atomic by itself, but a group of them is not
    // updated as a unit, so a reader on the other thread can see one field changed and the next
    // one not yet.
    class HfgAudioInstance {
    public:
        // The values are separate bits, but the field below holds one enumerator. Combining two,
        // such as hangUp | redirection = 3, yields an integer that needs a cast back.
        enum DisconnectReason : uint32_t { none = 0, hangUp = 1, redirection = 2, ringtoneEnd = 4 };

        explicit HfgAudioInstance(HfgAudioRouter& router);
        util::Status connect(BtDspInterface::VoiceType voiceType, bool onPhoneRequest);
        util::Status setDsp(BtDspInterface::VoiceType voiceType);
        void onDspComplete(BtDspInterface::Events event, util::Status status);
        util::Status disconnect();
        util::Status disconnect(DisconnectReason reason);
        void initialize() {}
        bool isAudioUp() const;
        // Every type other than headunit reads as "BTH". A slot starts out as headunit, so one
        // that was never given a type is logged as "HU".
        const char* name() const { return m_deviceType == hf::HfDeviceType::headunit ? "HU" : "BTH"; }

        HfgAudioRouter& m_router;
        std::atomic<HfgChannel*> m_channel{nullptr};
        std::atomic<bool> m_huAudioSeen{false};
        std::atomic<hf::HfDeviceType> m_deviceType{hf::HfDeviceType::headunit};
        std::atomic<bool> m_connected{false};
        std::atomic<BtDspInterface::VoiceType> m_voiceType{BtDspInterface::NBS};
        hu::AudioStream* m_dsp;
        std::atomic<bool> m_onPhoneRequest{false};
        std::atomic<bool> m_codecSelected{false};
        std::atomic<DisconnectReason> m_disconnectReason{none};
        std::atomic<bool> m_acceptAllowed{false};
    };

    // The states of the modem and the phone share one mutex, so a decision that depends on both
    // sees them at the same moment.
    struct RemoteState {
        // The states exclude each other and are compared for equality, not tested as bits.
        enum : uint32_t { idle = 0, accepting = 2, connected = 4 };
        // Only a finished connection counts. With the phone accepting (2) and the modem idle (0)
        // this is false, while isAudioInProgress() is already true.
        bool isAudio() const {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_nadState == connected || m_phState == connected;
        }
        // The phone counts from accepting onward, the modem only once connected: a modem state of
        // 2 with an idle phone gives false.
        bool isAudioInProgress() const {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_nadState == connected || m_phState == accepting || m_phState == connected;
        }
        // Runs f with the mutex held, for reads and writes that must go together. f must not call
        // isAudio(), isAudioInProgress() or with() on the same object, because std::mutex cannot
        // be locked twice by one thread. The plain auto return type hands back a copy, so no
        // reference into the guarded state leaks out by that route.
        template <class F>
        auto with(F f) {
            std::lock_guard<std::mutex> lock(m_mutex);
            return f(*this);
        }
        // These fields are plain, not atomic, so they need m_mutex for reading as well as writing;
        // with() is the way to take it.
        uint32_t m_nadState = idle;
        uint32_t m_phState = idle;
        bool m_phHfConnected = false;
        bool m_nadHfConnected = false;
        bool m_phCodecPending = false;
        bool m_phEscoCapable = true;
        bool m_codecConfirming = false;
        // Mutable so that the const queries can lock it.
        mutable std::mutex m_mutex;
    };

    // The phone's audio, once accepted, comes up or is reported down within this (the head unit's
    // link, the phone side's graph and its own bound for the phone's link); unscaled ms.
    static constexpr uint64_t kPhoneAudioBoundMs = 6000;

    explicit HfgAudioRouter(tarn::armi::IoService& io);
    virtual ~HfgAudioRouter();
    // Each slot holds a reference to its router, so the slots of a copy would go on referring to
    // the original object.
    HfgAudioRouter(const HfgAudioRouter&) = delete;
    HfgAudioRouter& operator=(const HfgAudioRouter&) = delete;

    void initialize();
    void initialize(bool enabled);

    // Entry points of the dispatchers and the head-unit adapter service; act on every router.
    static int setRingtonePath4Hu(const std::string& path);
    // The path last given to setRingtonePath4Hu.
    static std::string ringtonePath4Hu();
    static util::Status playRingtoneOnHu(const std::string& path);
    static void setBthSilent(bool silent);
    static util::Status startAudioTest();
    static util::Status stopAudioTest();
    static bool isAudioTestActive();

    // Kit channel events (stack thread).
    void onHfConnectionReq(HfgChannel* channel, hf::HfDeviceType type);
    void onHfConnectionEstablished(HfgChannel* channel, hf::HfDeviceType type);
    void onServiceDisconnected(HfgChannel* channel, const HfgCallbackParms* parms);
    void onAudioConnected(HfgChannel* channel, const HfgCallbackParms* parms);
    void onAudioDisconnected(HfgChannel* channel, uint16_t hfgReason, BtRemoteDevice* remoteDevice);
    void onAudioDataSent(HfgChannel*, const HfgCallbackParms*) {}
    void onHfUnitCodecs(HfgChannel* channel, const HfgCallbackParms* parms);
    void onCodedConnectInd(HfgChannel* channel, const HfgCallbackParms* parms);
    void onSelectedCodecInd(HfgChannel* channel, const HfgCallbackParms* parms);

    // Gateway links (event loop).
    void onDeviceHfConnected(bool isConnected, bool isNad);
    void onPhoneFeaturesNotyfication(uint32_t features);
    void onNadFeaturesNotyfication(uint32_t features);
    void onHuRdpConnected(bool isConnected);
    void onBthRhpConnected(bool isConnected);

    // Call state (event loop).
    void onCallIndicator(HfgChannel* channel, uint8_t indicator, uint8_t value, bool isNad);
    void onWaitNotify(HfgChannel* channel, bool waiting);
    void onRingAlert();

    // Commands of the head unit or the handset (stack thread).
    void onCallAccept(HfgChannel* channel);
    void onDial(HfgChannel* channel);
    void onMemoryDial(HfgChannel* channel);
    void onCallHangUp(HfgChannel* channel);

    // Voice recognition.
    void onVoiceRecogitionActivation(HfgChannel* channel, bool enable, std::function<void(bool)> completion);
    void onVoiceRecogitionState(bool state);

    // Queries.
    unsigned getInst(const HfgChannel* channel) const;
    int getFree() const;
    bool isAudioUp(unsigned index) const;
    bool isAudioEstablished(unsigned& index) const;
    bool isPcmAudio(unsigned& index) const;
    bool isPcmAudio() const;
    bool isHuConnected(unsigned& index) const;
    bool isBthConnected(unsigned& index) const;
    bool isActiveAudioCall() const;
    // Returns the last stored mask of the modem or the phone. Both start at 0, so a caller cannot
    // tell a peer without features from one whose features have not been stored yet.
    uint32_t getFeatures(bool isNad) const { return isNad ? m_nadFeatures.load() : m_phFeatures.load(); }
    bool negotiationStateHu() const;
    bool isAcceptAllowed(unsigned& index) const;
    void setAcceptCondition(unsigned index, bool allowed);
    void setAcceptCondition4Hu(unsigned index, bool allowed);
    void clearDisconnectReason();
    const char* dev2string(const HfgChannel* channel) const;
    const char* dev2string(unsigned index) const;
    static const char* remdev2string(AudioSwitch::AudioSource source);
    void disconnectAll();
    util::Status connectAudio(unsigned index, bool onPhoneRequest);
    util::Status route2Hu(bool onPhoneRequest);
    util::Status redirect(HfgChannel* channel);
    util::Status startAudioTestInst();
    util::Status stopAudioTestInst() { return m_audioTest.stopAudioTest(); }
    bool isAudioTestActiveInst() const { return m_audioTest.isInSetup(); }

    // Phone and modem audio (event loop).
    void onAudioSwitchEvents(AudioSwitch::AudioEvents event, bt::BtAddress& address, util::Status status,
                             AudioSwitch::AudioSource source, uint16_t value);
    util::Status onRemoteConnectedNad();

    // A live view, not a snapshot: the flags can change between two calls on the returned
    // reference.
    const CallState& callState() const { return m_callState; }
    Ringtone& ringtone() { return m_ringtone; }

private:
    void setAccept(unsigned index, bool allowed);
    bool connectedOfType(hf::HfDeviceType type, unsigned& index) const;
    void onCallSetupIncoming(HfgChannel* channel, bool isNad);
    void onCallSetupDialing(HfgChannel* channel, bool isNad);
    void onCallSetupNone(HfgChannel* channel, bool isNad);
    void onCallActive(HfgChannel* channel, bool isNad);
    void onCallNone(HfgChannel* channel, bool isNad);
    util::Status startRingtone();
    util::Status startUsrRingtone(const std::string& path);
    void setSilent(bool silent);

    void onSelectedCodecRequest(uint16_t codec);
    void onRemoteAcceptRequest(util::Status status);
    void onRemoteConnected(util::Status status, AudioSwitch::AudioSource source);
    void onRemoteDisconnected(util::Status status, AudioSwitch::AudioSource source);
    void acceptPhoneAudioReq(BtDspInterface::VoiceType voiceType);
    void rejectPhoneAudioReq(uint8_t reason);
    // Refuses the phone's request and guards the call's audio (event loop).
    void refusePhoneAudioReq();
    // m_phState := state (event loop); `accepting` waits for the phone's audio with a bound.
    void setPhState(uint32_t state);
    void specialAcceptCondition();
    bool isSCOacceptAllowed() const;
    bool is2ConfirmCodecNow() const;
    void confirmCodec();
    void startGuardTimer(long long ms, bool final);
    void onRemoteTimeout(long long ms, bool final, const std::error_code& error);
    // Arms the connection timer (on the event loop) for instance `index`.
    void startConnectTimer(unsigned index, long long ms, bool activeCall);
    void cancelConnectTimer();
    void post(std::function<void()> task);

    // Held by reference, so the service must outlive the router.
    tarn::armi::IoService& m_io;
    CallState m_callState;
    RemoteState m_remoteState;
    Ringtone m_ringtone;
    BTHAudioTest m_audioTest;
    // Members are destroyed in reverse order of declaration, so the slots below, which carry a
    // hu::AudioStream pointer, go before this stream does.
    hu::AudioStream m_audioStream;
    // Two slots, hence indexes 0 and 1. The instance type has no default constructor, so both need
    // an initializer in the router's constructor.
    HfgAudioInstance m_hfgaudio[2];
    std::atomic<uint32_t> m_phFeatures{0};
    std::atomic<uint32_t> m_nadFeatures{0};
    std::atomic<bool> m_silent{false};
    asio::steady_timer m_guardTimer;
    asio::steady_timer m_connectTimer;
    std::atomic<bool> m_phInBandRing{false};
    std::atomic<uint32_t> m_bcsCount{0};
    // Not atomic, unlike m_bcsCount, so it must stay on one thread.
    uint32_t m_guardCount = 0;
    util::PeerWait m_phWait;
    std::atomic<bool> m_enabled{true};
    // A std::function cannot be replaced on one thread while another reads it, so the callback has
    // a mutex instead of being atomic like the flags.
    std::mutex m_bvraMutex;
    // Empty until a completion is stored. Calling an empty std::function throws
    // std::bad_function_call, so it has to be tested first.
    std::function<void(bool)> m_bvraCallback;
    // A handler that keeps a weak_ptr to this can tell whether the router still exists. As the
    // last non-static member it is destroyed first, ahead of the timers and slots; keep it last.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    // Shared by all routers, so that static functions, which have no object, can reach them. The
    // raw pointers own nothing: a router must leave the list before it is gone.
    static std::list<HfgAudioRouter*> m_instances;
    static std::mutex m_pathMutex;
    static std::string m_ringtonePath;
};
