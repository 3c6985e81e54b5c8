// Handset audio test: an echo over the handset's audio link. What the handset's microphone sends
// is recorded for a set time over HCI and then sent back, one packet for each packet received.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "bluesdk/hfg.h"
#include "hu/src/AudioStream.h"
#include "tarn/armi/Flavour.h"
#include "util/Status.h"
#include "util/TimeScale.h"

class BTHAudioTest : public hu::AudioStream {
public:
    static constexpr std::size_t kPacketBytes = 60;
    static constexpr std::size_t kSlots = 50;

    struct AudioPacket {
        uint16_t length = 0;
        std::array<uint8_t, kPacketBytes> data{};
    };

    class BtPacketList {
    public:
        BtPacket* get(const AudioPacket& packet);
        void free(const BtPacket* packet);
        void free();

    private:
        struct Slot {
            BtPacket header{};
            std::array<uint8_t, kPacketBytes> data{};
            bool free = true;
        };
        std::array<Slot, kSlots> m_slots;
        std::mutex m_mutex;
    };

    explicit BTHAudioTest(tarn::armi::IoService& io);
    ~BTHAudioTest() override;
    static BTHAudioTest* get() { return m_instance; }

    bool initialize() override;
    util::Status startTest(HfgChannel* channel, uint32_t ms);
    // The test on the ACL link of a device, without a kit channel.
    util::Status startTest(const BD_ADDR& address, uint32_t ms);
    static util::Status startAudioTest(const BD_ADDR& address, uint32_t ms);
    util::Status stopAudioTest();
    bool isInSetup() const;
    void onSelectedCodecInd(HfgChannel* channel);
    void onVendorHceCommandComplete(const BtEvent& event) override;
    static void staticCmgrCallback(CmgrHandler* handler, CmgrEvent event, BtStatus status);

private:
    void clearRecording();
    BtStatus processStartTransport(int command, uint8_t status);
    BtStatus setScoTransport();
    BtStatus sendAudioPackets(CmgrHandler* handler);
    void cmgrCallback(CmgrHandler* handler, CmgrEvent event, BtStatus status);
    void onAudioData(CmgrHandler* handler);
    void post(std::function<void()> task);

    tarn::armi::IoService& m_io;
    std::mutex m_mutex;  // the recording and the start time
    std::list<AudioPacket> m_recording;
    uint32_t m_recordCount = 0;
    util::Clock::time_point m_startTime{};
    bool m_recordingStarted = false;
    CmgrHandler m_cmgrHandler{};
    std::atomic<uint32_t> m_duration{0};
    std::atomic<uint16_t> m_codec{HFG_CODEC_MSBC};
    std::atomic<bool> m_active{false};
    BtPacketList m_packets;
    std::atomic<HfgChannel*> m_testChannel{nullptr};
    std::atomic<uint32_t> m_transportStep{0};
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    static BTHAudioTest* m_instance;
};
