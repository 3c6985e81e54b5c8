/*
 * Runs an audio echo in two phases, both driven by stack events. A start with a kit channel first
 * walks through two vendor commands, each completion event starting the next step, before the
 * audio link is requested. Once audio arrives, packets go into m_recording until the set time is
 * over; from then on every received packet sends one recorded packet back, and an empty recording
 * takes the link down. The recording and its start time are shared under m_mutex, and the clean-up
 * after the link has gone is posted to the I/O service.
 */
#include "hu/src/BTHAudioTest.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "bluesdk-linux/bluesdk_port.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hu/src/HfgAudioRouter.h"

// The stack's callback is a static function, so it reaches the object through this pointer, set in
// the constructor and cleared in the destructor.
BTHAudioTest* BTHAudioTest::m_instance = nullptr;

namespace {

// Negative, so it can't equal a command number taken from an event, which is masked to ten bits.
constexpr int kNone = -1;
constexpr uint8_t kDisableWbs = 0x7E;
constexpr uint8_t kScoRouting = 0x1C;
// The answer of sendAudioPackets on which onAudioData ends the test by removing the audio link.
constexpr BtStatus kNothingToSend = 13;

}  // namespace

// Send slots ------------------------------------------------------------------------------------

BtPacket* BTHAudioTest::BtPacketList::get(const AudioPacket& packet) {
    // The payload is copied into the slot because the header points at it and has to stay valid
    // until the stack has sent the packet.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot& slot : m_slots) {
        if (slot.free) {
            slot.data = packet.data;
            slot.header.data = slot.data.data();
            // Always the full 60 bytes: a shorter recorded packet goes out with zeros behind its
            // data, since AudioPacket starts zeroed.
            slot.header.dataLen = kPacketBytes;
            slot.free = false;
            return &slot.header;
        }
    }
    // All 50 slots are in use.
    return nullptr;
}

void BTHAudioTest::BtPacketList::free(const BtPacket* packet) {
    // Slots are found by the address of their header, so null or a foreign packet frees nothing.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot& slot : m_slots) {
        if (&slot.header == packet) {
            slot.free = true;
        }
    }
}

void BTHAudioTest::BtPacketList::free() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot& slot : m_slots) {
        slot.free = true;
    }
}

// Test ------------------------------------------------------------------------------------------

BTHAudioTest::BTHAudioTest(tarn::armi::IoService& io) : hu::AudioStream(0), m_io(io) {
    // A second object would take the callbacks away from the first, hence the refusal.
    if (m_instance != nullptr) {
        throw std::logic_error("BTHAudioTest is already instantiated");
    }
    m_instance = this;
}

BTHAudioTest::~BTHAudioTest() {
    // Expires first, so that tasks already posted but not yet run do nothing.
    m_alive.reset();
    CMGR_DeregisterHandler(&m_cmgrHandler);
    m_instance = nullptr;
}

void BTHAudioTest::post(std::function<void()> task) {
    // The task may run after the destructor, so only a weak reference travels with it and the task
    // is dropped once the object is gone.
    std::weak_ptr<int> alive = m_alive;
    asio::post(m_io, [alive, task = std::move(task)] {
        if (!alive.expired()) {
            task();
        }
    });
}

bool BTHAudioTest::initialize() {
    OSW_debugOut(1, "BTHAudioTest::%s() ", __func__);
    return CMGR_RegisterHandler(&m_cmgrHandler, staticCmgrCallback) == BT_STATUS_SUCCESS;
}

bool BTHAudioTest::isInSetup() const {
    const bool active = m_active;
    OSW_debugOut(1, "BTHAudioTest::%s() test state:%s", __func__, active ? "in progress" : "no test");
    return active;
}

util::Status BTHAudioTest::startTest(HfgChannel* channel, uint32_t ms) {
    if (m_active) {
        return bt::toStatus(BT_STATUS_IN_PROGRESS);
    }
    // The device address is read from remDev below, so a channel without one can't be tested.
    if (channel == nullptr || channel->cmgrHandler.remDev == nullptr) {
        return bt::toStatus(BT_STATUS_FAILED);
    }
    clearRecording();
    m_testChannel = channel;
    m_duration = ms;
    BD_ADDR address;
    ME_GetBdAddr(channel->cmgrHandler.remDev, &address);
    BtStatus s = CMGR_CreateDataLink(&m_cmgrHandler, &address);
    char text[18];
    OSW_debugOut(1, "BTHAudioTest::%s() %s=CMGR_CreateDataLink(%p,%s)", __func__, bt::btStatusToString(s),
                 static_cast<void*>(&m_cmgrHandler), bdaddr_ntoa(&address, text));
    CmgrRegisterAudioHandler(&m_cmgrHandler, false);
    // With audio already up neither negotiation nor the vendor commands are needed, and recording
    // begins with the next audio packet.
    if (CMGR_IsAudioUp(&channel->cmgrHandler)) {
        OSW_debugOut(1, "BTHAudioTest::%s() Audio Established already", __func__);
        m_active = true;
        return bt::toStatus(s);
    }
    if (HfgUtil::isCodecNegotiationNeeded(channel, m_codec)) {
        OSW_debugOut(1, "%s() Negotiation needed", __func__);
        s = HFG_CreateAudioLinkEx(channel, 0, m_codec);
        OSW_debugOut(1, "%s() %s=HFG_CreateAudioLinkEx", __func__, bt::btStatusToString(s));
        // The transport steps start later, in onSelectedCodecInd, which ignores its event unless
        // m_active is set; so only a pending negotiation counts as a running test.
        m_active = s == BT_STATUS_PENDING;
    } else {
        OSW_debugOut(1, "%s() Negotiation NOT needed", __func__);
        m_active = true;  // a second test is refused from here on
        s = processStartTransport(kNone, 0);
        if (s != BT_STATUS_PENDING) {
            m_active = false;
        }
    }
    return bt::toStatus(s);
}

// An old recording never plays first.
void BTHAudioTest::clearRecording() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recording.clear();
    // Reset along with the list, so that the next packet sets a new start time.
    m_recordCount = 0;
    m_recordingStarted = false;
}

util::Status BTHAudioTest::startTest(const BD_ADDR& address, uint32_t ms) {
    clearRecording();
    CMGR_RegisterHandler(&m_cmgrHandler, staticCmgrCallback);
    BtStatus s = CMGR_CreateDataLink(&m_cmgrHandler, &address);
    OSW_debugOut(1, "BTHAudioTest::%s() %s=CMGR_CreateDataLink()", __func__, bt::btStatusToString(s));
    // With the data link still pending, CMEVENT_DATA_LINK_CON_CNF asks for the audio link once
    // more when it is up.
    if (s != BT_STATUS_SUCCESS && s != BT_STATUS_PENDING) {
        char text[18];
        OSW_ERROR("No ACL connection with %s", bdaddr_ntoa(&address, text));
        return bt::toStatus(s);
    }
    CmgrRegisterAudioHandler(&m_cmgrHandler, false);
    m_duration = ms;
    s = CMGR_CreateAudioLink(&m_cmgrHandler);
    OSW_debugOut(1, "BTHAudioTest::%s() %s=CMGR_CreateAudioLink()", __func__, bt::btStatusToString(s));
    CMGR_SetAudioChannelType(2);
    return bt::toStatus(s);
}

util::Status BTHAudioTest::startAudioTest(const BD_ADDR& address, uint32_t ms) {
    return m_instance != nullptr ? m_instance->startTest(address, ms) : util::Status::failed;
}

util::Status BTHAudioTest::stopAudioTest() {
    // When this is pending, CMEVENT_AUDIO_LINK_DIS does the clean-up later; otherwise the same
    // clean-up is done below.
    const BtStatus s = CMGR_RemoveAudioLink(&m_cmgrHandler);
    if (s != BT_STATUS_PENDING && m_active) {
        // No link to take down (its set-up stalled): no event would end the test.
        m_active = false;
        CmgrDeregisterAudioHandler(&m_cmgrHandler);
        CMGR_RemoveDataLink(&m_cmgrHandler);
        m_packets.free();
    }
    return bt::toStatus(s);
}

void BTHAudioTest::onSelectedCodecInd(HfgChannel* channel) {
    if (channel == nullptr || !m_active) {
        return;
    }
    // The channel is the stack's, so its codec is read under the stack lock.
    OS_LockStack();
    m_codec = channel->codecId;
    OS_UnlockStack();
    OSW_debugOut(
        1, m_codec == HFG_CODEC_MSBC ? "BTHAudioTest::%s() MSBC codec" : "BTHAudioTest::%s() CVSD codec",
        __func__);
    processStartTransport(kNone, 0);
}

BtStatus BTHAudioTest::setScoTransport() {
    const uint8_t parms[] = {1, 0, 0, 0, 0};
    const BtStatus s = sendCommand(kScoRouting, parms, sizeof parms);
    OSW_debugOut(1, "BTHAudioTest::%s() :%s", __func__, bt::btStatusToString(s));
    return s;
}

// A small state machine: kNone enters step 1 and sends the first command, the completion of
// kDisableWbs leads to step 2 and that of kScoRouting to step 3, where the audio link is
// requested. A completion that doesn't fit the step, or has a status other than 0, returns
// BT_STATUS_FAILED and leaves the step as it was.
BtStatus BTHAudioTest::processStartTransport(int command, uint8_t status) {
    if (command == kNone) {
        OSW_debugOut(1, "BTHAudioTest::%s() start", __func__);
        m_transportStep = 1;
        return disableWbsCmd();
    }
    if (m_transportStep == 1 && command == kDisableWbs && status == 0) {
        OSW_debugOut(1, "BTHAudioTest::%s() WBS disabled", __func__);
        m_transportStep = 2;
        const BtStatus r = setScoTransport();
        // The step falls back when the command is not under way, so another completion of
        // kDisableWbs can try it again.
        if (r != BT_STATUS_PENDING) {
            OSW_ERROR("HCI transport not set properly");
            m_transportStep = 1;
        }
        return r;
    }
    if (m_transportStep == 2 && command == kScoRouting && status == 0) {
        OSW_debugOut(1, "BTHAudioTest::%s() SCO HCI set", __func__);
        m_transportStep = 3;
        HfgChannel* channel = m_testChannel;
        BtStatus s;
        if (HfgUtil::isCodecNegotiationNeeded(channel, m_codec)) {
            OSW_debugOut(1, "BTHAudioTest::%s() Negotiation needed", __func__);
            s = HFG_CreateAudioLinkEx(channel, 0, m_codec);
            OSW_debugOut(1, "BTHAudioTest::%s() %s=HFG_CreateAudioLinkEx", __func__, bt::btStatusToString(s));
        } else {
            s = HFG_CompleteCodecNegotiation(channel);
        }
        if (s != BT_STATUS_PENDING) {
            m_transportStep = 2;
        }
        return s;
    }
    return BT_STATUS_FAILED;
}

void BTHAudioTest::onVendorHceCommandComplete(const BtEvent& event) {
    OSW_debugOut(1, "BTHAudioTest::%s() process", __func__);
    const MeCommandToken* token = event.p.meToken;
    if (token == nullptr) {
        return;
    }
    // The parameters of an HCI Command Complete event are the packet count, two opcode bytes and
    // then the status. An event too short to hold a status counts as 0.
    const uint8_t status = token->p.parmLen > 3 && token->p.parms != nullptr ? token->p.parms[3] : 0;
    // The low ten bits of an HCI opcode are the command, the upper six its group: 0xFC7E gives
    // 0x7E, which is kDisableWbs.
    processStartTransport(token->in.hciCommand & 0x3FF, status);
}

void BTHAudioTest::staticCmgrCallback(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    if (m_instance != nullptr && handler == &m_instance->m_cmgrHandler) {
        m_instance->cmgrCallback(handler, event, status);
    }
}

void BTHAudioTest::cmgrCallback(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    switch (event) {
        case CMEVENT_DATA_LINK_CON_CNF:
            CMGR_CreateAudioLink(handler);
            break;
        case CMEVENT_DATA_LINK_DIS:
            m_active = false;
            break;
        case CMEVENT_AUDIO_LINK_CON:
            if (status != BT_STATUS_SUCCESS) {
                m_active = false;
            } else {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The time runs from the first packet, not from the link coming up.
                m_recordingStarted = false;
            }
            break;
        case CMEVENT_AUDIO_LINK_DIS:
            m_active = false;
            // Posted so that the handlers are not removed from inside the stack's own callback.
            post([this, handler] {
                CmgrDeregisterAudioHandler(handler);
                CMGR_RemoveDataLink(handler);
                m_packets.free();
            });
            break;
        case CMEVENT_AUDIO_DATA:
            onAudioData(handler);
            break;
        case CMEVENT_AUDIO_DATA_SENT:
            m_packets.free(handler->sentPacket);
            break;
        default:
            break;
    }
}

void BTHAudioTest::onAudioData(CmgrHandler* handler) {
    {
        // The lock ends with this block because sendAudioPackets takes the same mutex, which is
        // not recursive.
        std::lock_guard<std::mutex> lock(m_mutex);
        const util::Clock::time_point now = util::Clock::now();
        if (!m_recordingStarted) {
            OSW_debugOut(1, "BTHAudioTest::%s() rec. started", "cmgrCallback");
            m_recordingStarted = true;
            m_startTime = now;
        }
        // With a duration of 3000, packets less than 3000 ms after the first are recorded and the
        // one at 3000 ms starts the playback.
        if (now < m_startTime + std::chrono::milliseconds(m_duration.load())) {
            AudioPacket packet;
            packet.length = handler->audioDataLen;
            if (handler->audioData != nullptr) {
                std::memcpy(packet.data.data(), handler->audioData,
                            std::min<std::size_t>(packet.length, kPacketBytes));
            }
            m_recording.push_back(packet);
            ++m_recordCount;
            return;
        }
    }
    if (sendAudioPackets(handler) == kNothingToSend) {
        OSW_debugOut(1, "BTHAudioTest::%s() Last pkt sent", "cmgrCallback");
        post([handler] { CMGR_RemoveAudioLink(handler); });
    }
}

BtStatus BTHAudioTest::sendAudioPackets(CmgrHandler* handler) {
    BtPacket* slot;
    {
        // The slot list's own mutex is taken inside this one; keep that order.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_recording.empty()) {
            return kNothingToSend;
        }
        slot = m_packets.get(m_recording.front());
        if (slot == nullptr) {
            return kNothingToSend;
        }
        // Removed only after a slot holds its copy, so a lack of slots loses no packet.
        m_recording.pop_front();
        --m_recordCount;
    }
    const BtStatus s = SCO_SendData(handler->scoConnect, slot);
    // A send that is not under way gets its slot back here instead of at CMEVENT_AUDIO_DATA_SENT.
    if (s != BT_STATUS_PENDING) {
        m_packets.free(slot);
    }
    return s;
}
