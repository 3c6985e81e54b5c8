// Ring-tone player: the samples of one WAV file held in RAM and written to the ALSA device
// "default" on a thread of its own while the head unit's audio link is up.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluesdk/btkit.h"
#include "hu/src/AudioStream.h"
#include "util/Status.h"

class Ringtone : public hu::AudioStream {
public:
    enum State : uint32_t { idle = 0, playing = 1, busy = 2, paused = 3 };
    static constexpr std::size_t kMaxLength = 600000;
    static constexpr std::size_t kMinCapacity = 525800;
    // The file of ringtone number n: <TARN_ROOT>/opt/tarn/ringtones/ring<n>.wav.
    static std::string filePath(unsigned int number);

    class RingtoneBuffer {
    public:
        // 0 when loaded (or already held), 1 when the file cannot be read.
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

    class AlsaNode {
    public:
        ~AlsaNode();
        int init();
        snd_pcm_state_t getState() const;
        std::size_t getPeriodSizeBytes() const { return static_cast<std::size_t>(m_periodSize) * 2; }
        // One period of frames; 0 when more can be taken, negative on an error or a wake-up.
        int writePoll(const uint8_t* packet, std::size_t bytes);
        void stop();
        void pause(bool enable);
        void recovery(int error);
        void recovery();
        void wakeup();
        // Makes a writer blocked in poll return.
        void interrupt();
        static const char* pcmState2Str(snd_pcm_state_t state);

    private:
        int setHwParms();
        int setSwParms();
        int setDescriptors();
        void resume();

        snd_pcm_t* m_pcm = nullptr;
        snd_pcm_uframes_t m_bufferSize = 0;
        snd_pcm_uframes_t m_periodSize = 0;
        int m_pollCount = 0;
        std::vector<struct pollfd> m_pollFds;  // the PCM's, then the wake-up descriptor
        int m_wakeFd = -1;
    };

    class Notifications {
    public:
        enum : uint32_t { Start = 1, Connected = 2, Disconnected = 4, Stop = 8, Pause = 16, Quit = 32 };
        void notify(uint32_t bits);
        void consume(uint32_t bits);
        void consume();
        void consumeKeepingLinkDown(bool linkDown);
        uint32_t get();
        uint32_t wait();
        uint32_t wait_consume();
        static const char* toStr(uint32_t bits);

    private:
        uint32_t m_events = 0;
        std::mutex m_mutex;
        std::condition_variable m_condition;
        bool m_signalled = false;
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
    bool isRingtoneInSetup() const { return m_inSetup; }
    bool isUsrRingtone() const { return m_usrRingtone; }
    RingtoneBuffer& buffer() { return m_buffer; }

    static void onCmgrEventStatic(CmgrHandler* handler, CmgrEvent event, BtStatus status);

private:
    BtStatus bindHandlers(CmgrHandler* handler);
    BtStatus arm(CmgrHandler* handler, bool withConnect, bool user);
    void onCmgrEvent(CmgrEvent event);
    // 0 user tone finished, 2 go on, 27 PCM in set-up or paused, 20 suspended, 1 other error,
    // 13 nothing to play.
    int playStep();
    void workingThread();
    void releaseLink(const char* prefix);

    std::atomic<bool> m_inSetup{false};
    std::atomic<bool> m_usrRingtone{false};
    CmgrHandler m_cmgrHandler{};
    std::mutex m_connectMutex;
    std::function<util::Status()> m_connect;
    AlsaNode m_alsa;
    RingtoneBuffer m_buffer;
    std::atomic<bool> m_silentMode{false};
    std::thread m_thread;
    std::vector<uint8_t> m_packet;
    std::atomic<uint32_t> m_state{idle};
    Notifications m_notifications;
    std::atomic<bool> m_quit{false};

    static std::mutex m_instancesMutex;
    static std::list<Ringtone*> m_instances;
};
