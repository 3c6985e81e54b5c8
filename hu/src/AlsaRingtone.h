// Ring-tone player: the samples of one WAV file held in RAM and written to the ALSA device
// "default" on a thread of its own while the head unit's audio link is up. Only that thread touches
// the device (open, write, drain, pause, resume, close): the callers' threads set requests and wake
// it, and return at once whatever the device does.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluesdk/btkit.h"
#include "hu/src/AudioStream.h"
#include "util/Status.h"
#include "util/tarn_time.h"

class Ringtone : public hu::AudioStream {
public:
    enum State : uint32_t { idle = 0, playing = 1, busy = 2, paused = 3 };
    static constexpr std::size_t kMaxLength = 600000;
    static constexpr std::size_t kMinCapacity = 525800;
    // How long the end waits for the player's thread; a thread still inside the device then ends by
    // itself once the device lets it go.
    static constexpr std::chrono::milliseconds kEndWait{500};
    // The file of ringtone number n: <TARN_ROOT>/opt/tarn/ringtones/ring<n>.wav.
    static std::string filePath(unsigned int number);

    class RingtoneBuffer {
    public:
        // 0 when loaded (or already held), 1 when the path is no regular file that holds samples:
        // the tone held stays.
        int load2Ram(const std::string& path);
        std::size_t fillPacket(uint8_t* packet, std::size_t size);
        void init();
        std::size_t length();
        std::string path();

    private:
        std::vector<uint8_t> m_data;
        std::size_t m_length = 0;
        std::size_t m_capacity = 0;
        std::size_t m_position = 0;
        std::string m_path;
        std::mutex m_mutex;
    };

    // The player thread's requests: bits, a condition to wait on, and a descriptor that the thread's
    // waits on the device poll too.
    class Notifications {
    public:
        enum : uint32_t { Start = 1, Connected = 2, Disconnected = 4, Stop = 8, Pause = 16, Quit = 32 };
        Notifications();
        ~Notifications();
        Notifications(const Notifications&) = delete;
        Notifications& operator=(const Notifications&) = delete;
        void notify(uint32_t bits);
        void consume(uint32_t bits);
        void consume();
        void consumeKeepingLinkDown(bool linkDown);
        uint32_t get();
        uint32_t wait();
        uint32_t wait_consume();
        // Readable after a notify, until it is taken (takeWake).
        int wakeFd() const { return m_wakeFd; }
        void takeWake();
        static const char* toStr(uint32_t bits);

    private:
        uint32_t m_events = 0;
        std::mutex m_mutex;
        std::condition_variable m_condition;
        bool m_signalled = false;
        int m_wakeFd = -1;
    };

    // The PCM, opened non-blocking: every wait on it is the thread's own poll, which a request cuts
    // short.
    class AlsaNode {
    public:
        explicit AlsaNode(Notifications& requests);
        ~AlsaNode();
        AlsaNode(const AlsaNode&) = delete;
        AlsaNode& operator=(const AlsaNode&) = delete;
        int init();
        void close();
        snd_pcm_state_t getState() const;
        std::size_t getPeriodSizeBytes() const { return static_cast<std::size_t>(m_periodSize) * 2; }
        // Writes frames of the packet, waiting for room; the frames written (fewer when a request
        // came first), or a negative ALSA error.
        snd_pcm_sframes_t writePoll(const uint8_t* packet, snd_pcm_uframes_t frames);
        // Lets what was written play (at most kDrainWait, less when a request comes), then stops.
        void stop();
        void pause(bool enable);
        void recovery(int error);
        void recovery();
        void wakeup();
        // Waits for the time on the seam's clock; false when a request that ends the tone (Stop,
        // Disconnected, Quit) came first.
        bool waitFor(std::chrono::milliseconds time);
        static const char* pcmState2Str(snd_pcm_state_t state);

    private:
        static constexpr std::chrono::milliseconds kDrainWait{1000};
        int setHwParms();
        int setSwParms();
        int setDescriptors();
        void resume();

        Notifications& m_requests;
        snd_pcm_t* m_pcm = nullptr;
        snd_pcm_uframes_t m_bufferSize = 0;
        snd_pcm_uframes_t m_periodSize = 0;
        unsigned m_rate = 0;
        int m_pollCount = 0;
        std::vector<struct pollfd> m_pollFds;  // the PCM's, then the requests' descriptor
        tarn_timer* m_timer = nullptr;
    };

    Ringtone();
    ~Ringtone() override;

    bool initialize() override;
    void onVendorHceCommandComplete(const BtEvent& event) override;

    // A kit status: 2 when the tone is armed.
    BtStatus startPlaying(CmgrHandler* handler, bool user);
    BtStatus startPlaying(CmgrHandler* handler, std::function<util::Status()> connect, bool user);
    void stopPlaying(bool resetUser);
    void setSilentMode(bool silent);
    bool isRingtoneInSetup() const;
    bool isUsrRingtone() const;
    RingtoneBuffer& buffer();

    static void onCmgrEventStatic(CmgrHandler* handler, CmgrEvent event, BtStatus status);

private:
    // Everything the player's thread uses; the thread holds it until it ends, so that an end that
    // does not wait for a thread held by the device leaves it nothing freed.
    struct Player;

    BtStatus bindHandlers(CmgrHandler* handler);
    BtStatus arm(CmgrHandler* handler, bool withConnect, bool user);
    void onCmgrEvent(CmgrEvent event);

    std::shared_ptr<Player> m_player;
    std::thread m_thread;

    static std::mutex m_instancesMutex;
    static std::list<Ringtone*> m_instances;
};
