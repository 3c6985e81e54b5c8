// The head-unit controller's audio path: PCM/SCO routing, wide- or narrow-band speech and
// PCM mute, configured with a chain of Broadcom vendor commands through the stack kit.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bluesdk/btkit.h"
#include "bt/BtDspInterface.h"
#include "util/TimeScale.h"

namespace hu {

class AudioStream : public BtDspInterface {
public:
    // Vendor command codes (opcode 0xFC00 plus the code).
    enum Command : uint8_t {
        kWriteScoPcmIntParam = 0x1C,
        kWritePcmDataFormat = 0x1E,
        kMutePcm = 0x5E,
        kWriteI2sPcmIfaceParam = 0x6D,
        kEnableWbs = 0x7E
    };
    // Sequence states.
    enum State : int { idle = 0, waitWbs = 2, waitScoPcm = 3, waitDataFormat = 4, configured = 7 };
    static constexpr std::size_t kTokens = 10;
    // A sequence command not completed within this time no longer holds the sequence back.
    static constexpr std::chrono::seconds kCommandTimeout{2};

    explicit AudioStream(uint16_t timeSlot);
    ~AudioStream() override;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    bool initialize() override;
    void setNegotiatedSpeechType(VoiceType type) override;
    void setRequestedSpeechType(VoiceType type) override;
    util::Status set(VoiceType type) override;
    util::Status set() override;
    // Stores the callback, routes over I2S (true) or PCM, then set(type).
    util::Status set(VoiceType type, Callback callback, bool i2s);
    util::Status start(uint16_t scoHandle, VoiceType type) override;
    util::Status stop() override;
    void connect(Callback callback) override;
    util::Status destroy() override;

    // Called on the stack thread for every successfully completed vendor command.
    virtual void onVendorHceCommandComplete(const BtEvent& event);

    bool isPcmMuted() const { return m_pcmMuted; }
    static uint8_t getCurrTransport() { return m_transport; }
    int state() const { return m_state; }

    BtStatus mutePCMPort(bool first, bool second);
    BtStatus enableWbsCmd();
    BtStatus disableWbsCmd();
    BtStatus writePcmIntParmCmd(uint8_t routing, uint8_t rate, uint8_t frameType, uint8_t mode);
    BtStatus writePcmIntParmCmd(uint8_t rate, uint8_t frameType, uint8_t mode);
    BtStatus writePcmDataFormatCmd();
    BtStatus writeIfacePcmParmCmd(uint8_t routing, uint8_t mode, VoiceType type, uint8_t rate);
    // 2 (pending) when sent, 12 when all tokens are in use, else the kit's refusal.
    BtStatus sendCommand(uint8_t code, const uint8_t* parms, uint8_t count);

private:
    class HciCommandList {
    public:
        MeCommandToken* take();
        void give(const MeCommandToken* token);
        bool holds(const MeCommandToken* token);

    private:
        std::array<MeCommandToken, kTokens> m_tokens{};
        std::array<bool, kTokens> m_inUse{};
        std::mutex m_mutex;
    };

    static void onVendorCommand(const BtEvent* event);
    void onCompletion(const BtEvent& event);
    util::Status startSequence();
    // Sends the step's command and moves to `next` when it went out.
    BtStatus advance(State next, BtStatus sent);
    uint8_t rate() const { return m_negotiatedType == WBS ? 2 : 1; }
    void notifySetup();

    HciCommandList m_cmdList;
    [[maybe_unused]] uint16_t m_timeSlot;  // the SCO time slot; the configuration does not use it
    std::atomic<VoiceType> m_negotiatedType{WBS};
    std::atomic<int> m_state{idle};
    std::atomic<util::Clock::rep> m_stepSince{0};
    std::mutex m_callbackMutex;
    Callback m_callback;
    std::atomic<bool> m_pcmMuted{false};
    std::atomic<uint8_t> m_routing{0};

    static std::atomic<uint8_t> m_transport;
    static std::recursive_mutex m_instancesMutex;
    static std::vector<AudioStream*> m_instances;
};

}  // namespace hu
