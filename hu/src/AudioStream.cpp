/*
 * Sets up the Bluetooth chip's voice path through a chain of four vendor HCI commands, each sent
 * when the one before it completes. A set() call starts the chain from the caller's thread;
 * completions enter through one static callback, which finds the owning stream by the address of
 * its command token and lets the state decide the next step. The callback registered by the user
 * runs when a completion finds the chain already in its last state. The list of live streams and
 * the current transport are shared by all instances.
 */
#include "hu/src/AudioStream.h"

#include <algorithm>
#include <cstring>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"

namespace hu {

namespace {

// Vendor opcodes carry the group 0x3F in their upper six bits: 0x3F << 10 = 0xFC00. The command
// code is added below it, so onCompletion gets the code back by masking the low byte.
constexpr uint16_t kVendorOgf = 0xFC00;
constexpr uint8_t kModeSlave = 0;
constexpr uint8_t kRoutingI2s = 3;

const char* name(BtStatus status) {
    return bt::btStatusToString(status);
}

}  // namespace

std::atomic<uint8_t> AudioStream::m_transport{0};
// Recursive because a completion is dispatched with it held, and a user callback run from there
// may construct another stream on the same thread.
std::recursive_mutex AudioStream::m_instancesMutex;
std::vector<AudioStream*> AudioStream::m_instances;

// Hands out a free slot, cleared of the previous command's data, or null when all are in use. The
// stack works on the slot's address until completion, so slots are reused in place and not moved.
MeCommandToken* AudioStream::HciCommandList::take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = 0; i < kTokens; ++i) {
        if (!m_inUse[i]) {
            m_inUse[i] = true;
            m_tokens[i] = MeCommandToken{};
            return &m_tokens[i];
        }
    }
    return nullptr;
}

void AudioStream::HciCommandList::give(const MeCommandToken* token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = 0; i < kTokens; ++i) {
        if (&m_tokens[i] == token) {
            m_inUse[i] = false;
        }
    }
}

// A slot that was given back no longer counts as held, even though its address matches.
bool AudioStream::HciCommandList::holds(const MeCommandToken* token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = 0; i < kTokens; ++i) {
        if (&m_tokens[i] == token) {
            return m_inUse[i];
        }
    }
    return false;
}

AudioStream::AudioStream(uint16_t timeSlot) : m_timeSlot(timeSlot) {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    m_instances.push_back(this);
}

// Taking the instance lock first makes destruction wait for a completion being dispatched on
// another thread; once the stream is off the list, later completions can't reach it.
AudioStream::~AudioStream() {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    m_instances.erase(std::remove(m_instances.begin(), m_instances.end(), this), m_instances.end());
    std::lock_guard<std::mutex> callbackLock(m_callbackMutex);
    m_callback = nullptr;
}

bool AudioStream::initialize() {
    return true;
}

void AudioStream::setNegotiatedSpeechType(VoiceType type) {
    m_negotiatedType = type;
    OSW_debugOut(1, "AudioStream::%s() %s type set", __func__, toString(type));
}

void AudioStream::setRequestedSpeechType(VoiceType type) {
    OSW_debugOut(1, "AudioStream::%s() %s requested type set", __func__, toString(type));
}

// Starts the chain from idle; in any other state the type passed is neither stored nor sent. To
// change the type of a configured stream, call stop() first or use setNegotiatedSpeechType()
// followed by the set() without arguments.
util::Status AudioStream::set(VoiceType type) {
    int state = m_state;
    // A step that was refused or failed leaves its wait state behind. Once the time since the last
    // step exceeds the limit, the state drops to idle here and the same call starts over.
    if (state != idle && state != configured &&
        util::Clock::now().time_since_epoch().count() - m_stepSince >
            std::chrono::nanoseconds(util::scaled(kCommandTimeout)).count()) {
        OSW_ERROR("vendor command not completed in time - sequence restarted");
        m_state = state = idle;
    }
    if (state == configured) {
        OSW_debugOut(1, "AudioStream::%s() BT DSP set", __func__);
        return util::Status::success;
    }
    if (state != idle) {
        OSW_debugOut(1, "AudioStream::%s() BT DSP in progress", __func__);
        return util::Status::inProgress;
    }
    m_negotiatedType = type;
    return startSequence();
}

// Restarts with the type already stored, whatever step the chain is in.
util::Status AudioStream::set() {
    m_state = idle;
    return startSequence();
}

// Callback and routing are replaced even if a chain is running, which then finishes with the new
// ones. On a configured stream no command goes out, so this call by itself doesn't trigger the
// callback.
util::Status AudioStream::set(VoiceType type, Callback callback, bool i2s) {
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_callback = std::move(callback);
    }
    m_routing = i2s ? kRoutingI2s : 0;
    return set(type);
}

util::Status AudioStream::start(uint16_t scoHandle, VoiceType type) {
    (void)scoHandle;
    (void)type;
    return util::Status::success;
}

// Sends nothing to the chip. A completion that arrives while idle matches no wait state, so the
// chain ends there.
util::Status AudioStream::stop() {
    m_state = idle;
    return util::Status::success;
}

void AudioStream::connect(Callback callback) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_callback = std::move(callback);
}

util::Status AudioStream::destroy() {
    return util::Status::success;
}

util::Status AudioStream::startSequence() {
    OSW_debugOut(1, "AudioStream::%s() Start", __func__);
    // Set before sending: the completion may come on another thread and must find waitWbs, or the
    // chain would stall.
    m_state = waitWbs;
    m_stepSince = util::Clock::now().time_since_epoch().count();
    const BtStatus s = m_negotiatedType == WBS ? enableWbsCmd() : disableWbsCmd();
    if (s != BT_STATUS_PENDING) {
        m_state = idle;  // nothing went out: the next set starts again
    }
    return bt::toStatus(s);
}

// The command has already gone out when this runs, as it is sent while the arguments are
// evaluated. That order holds up because the caller is inside a completion with m_instancesMutex
// held, so another thread can't dispatch the next completion before the state moves. If sending
// failed, state and time stay as they were and the timeout in set(type) applies.
BtStatus AudioStream::advance(State next, BtStatus sent) {
    if (sent == BT_STATUS_PENDING) {
        m_state = next;
        m_stepSince = util::Clock::now().time_since_epoch().count();
    }
    return sent;
}

BtStatus AudioStream::mutePCMPort(bool first, bool second) {
    // One bit per flag: first alone gives 0x01, second alone 0x02, both 0x03. m_pcmMuted follows
    // when the command completes.
    const uint8_t parm = static_cast<uint8_t>((first ? 0x01 : 0) | (second ? 0x02 : 0));
    const BtStatus s = sendCommand(kMutePcm, &parm, 1);
    OSW_debugOut(1, "AudioStream::%s() mutePCM:%s", __func__, name(s));
    return s;
}

BtStatus AudioStream::enableWbsCmd() {
    const uint8_t parms[] = {0x01, 0x02, 0x00};
    const BtStatus s = sendCommand(kEnableWbs, parms, sizeof parms);
    OSW_debugOut(1, "AudioStream::%s() Enable_WBS:%s", __func__, name(s));
    return s;
}

// Uses the same command code as enabling, with only the first byte different, so one case in the
// completion handler serves both.
BtStatus AudioStream::disableWbsCmd() {
    const uint8_t parms[] = {0x00, 0x02, 0x00};
    const BtStatus s = sendCommand(kEnableWbs, parms, sizeof parms);
    OSW_debugOut(1, "AudioStream::%s() Disable_WBS:%s", __func__, name(s));
    return s;
}

BtStatus AudioStream::writePcmIntParmCmd(uint8_t routing, uint8_t rate, uint8_t frameType, uint8_t mode) {
    const uint8_t parms[] = {routing, rate, frameType, mode, mode};
    const BtStatus s = sendCommand(kWriteScoPcmIntParam, parms, sizeof parms);
    if (s == BT_STATUS_PENDING) {
        OSW_debugOut(1, "AudioStream::%s() transport", __func__);
        m_transport = routing;
    }
    OSW_debugOut(1, "AudioStream::%s() Write_SCO_PCM_Int_Param:%s", __func__, name(s));
    return s;
}

BtStatus AudioStream::writePcmIntParmCmd(uint8_t rate, uint8_t frameType, uint8_t mode) {
    return writePcmIntParmCmd(0, rate, frameType, mode);
}

BtStatus AudioStream::writePcmDataFormatCmd() {
    const uint8_t parms[5] = {};
    const BtStatus s = sendCommand(kWritePcmDataFormat, parms, sizeof parms);
    OSW_debugOut(1, "AudioStream::%s() Write_PCM_Data_Format_Param:%s", __func__, name(s));
    return s;
}

// Routing and type are reduced to flags: routing 3 with WBS sends {1, mode, 1, rate}, routing 0
// with another type {0, mode, 0, rate}.
BtStatus AudioStream::writeIfacePcmParmCmd(uint8_t routing, uint8_t mode, VoiceType type, uint8_t rate) {
    const uint8_t parms[] = {static_cast<uint8_t>(routing == kRoutingI2s ? 1 : 0), mode,
                             static_cast<uint8_t>(type == WBS ? 1 : 0), rate};
    const BtStatus s = sendCommand(kWriteI2sPcmIfaceParam, parms, sizeof parms);
    OSW_debugOut(1, "AudioStream::%s() Write_I2SPCM_Interface_Param:%s", __func__, name(s));
    return s;
}

// Returns BT_STATUS_PENDING when the command is on its way; callers take any other value,
// including the 12 for no free token, as not sent.
BtStatus AudioStream::sendCommand(uint8_t code, const uint8_t* parms, uint8_t count) {
    MeCommandToken* token = m_cmdList.take();
    if (!token) {
        return 12;
    }
    // Keeps the copy inside the token's parameter array; the log copy below is zero-padded to five
    // bytes.
    count = std::min<uint8_t>(count, sizeof token->in.parms);
    std::memcpy(token->in.parms, parms, count);
    uint8_t shown[5] = {};
    std::memcpy(shown, parms, std::min<uint8_t>(count, 5));
    OSW_debugOut(1, "AudioStream::%s() VCMD: 0x%04x[%d]: %02x %02x %02x %02x %02x", __func__, code, count,
                 shown[0], shown[1], shown[2], shown[3], shown[4]);
    token->in.hciCommand = static_cast<uint16_t>(kVendorOgf + code);
    token->in.parmLen = count;
    token->in.event = HCE_COMMAND_COMPLETE;
    token->callback = &AudioStream::onVendorCommand;
    const BtStatus s = ME_SendHciCommandSync(token);
    if (s != BT_STATUS_PENDING) {
        OSW_ERROR("VS command not sent");
        // With no completion to wait for, the slot is returned here; a pending command keeps it
        // until onCompletion.
        m_cmdList.give(token);
    }
    return s;
}

void AudioStream::onVendorCommand(const BtEvent* event) {
    if (!event || !event->p.meToken) {
        return;
    }
    // Held during the dispatch: no instance goes away while its completion runs.
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    for (AudioStream* stream : m_instances) {
        if (stream->m_cmdList.holds(event->p.meToken)) {
            stream->onCompletion(*event);
            // Leaving at once matters: a callback may have added a stream to m_instances, which
            // can invalidate the loop's iterators.
            return;
        }
    }
}

void AudioStream::onCompletion(const BtEvent& event) {
    const MeCommandToken* token = event.p.meToken;
    const uint8_t code = static_cast<uint8_t>(token->in.hciCommand & 0xFF);
    const uint8_t* ret = token->p.parms;
    const uint8_t retLen = ret ? token->p.parmLen : 0;
    // The event's parameters start with a packet count and a two-byte opcode, so the status is the
    // fourth byte. A reply too short to hold it counts as failed, with 0xFF.
    const uint8_t status = retLen > 3 ? ret[3] : 0xFF;
    const bool complete = status == 0 && token->p.event == HCE_COMMAND_COMPLETE;
    if (code == kMutePcm && complete) {
        OSW_debugOut(1, "AudioStream::%s() parm: %02x", __func__, token->in.parms[0]);
        m_pcmMuted = token->in.parms[0] != 0;
        OSW_debugOut(1, "AudioStream::%s() PCM mute %s", __func__, m_pcmMuted ? "ACTIVE" : "NOT ACTIVE");
    }
    if (code == kWriteScoPcmIntParam && complete) {
        OSW_debugOut(1, "AudioStream::%s() audio over %s", __func__, token->in.parms[0] ? "HCI" : "PCM");
        m_transport = token->in.parms[0];
    }
    if (event.eType == BTEVENT_COMMAND_COMPLETE) {
        uint8_t shown[4] = {};
        // Up to four bytes after the status are logged: with retLen 6, ret[4] and ret[5] are shown
        // and the rest stay zero.
        for (uint8_t i = 0; i < 4 && 4 + i < retLen; ++i) {
            shown[i] = ret[4 + i];
        }
        OSW_debugOut(1, "AudioStream::%s() cmd_compl.:status:%s,event:%x,cmd:%04x,%x,%x,%x,%x", __func__,
                     bt::btErrCodeToString(status), token->p.event, token->in.hciCommand, shown[0], shown[1],
                     shown[2], shown[3]);
        if (status != 0) {
            OSW_ERROR("Vendor HCI command failed [%s]", bt::btErrCodeToString(status));
        } else if (complete) {
            onVendorHceCommandComplete(event);
        }
    }
    // Given back last because the handler still reads the token. The next command is therefore
    // sent while this slot is taken, so the chain needs at least two slots.
    m_cmdList.give(token);
}

void AudioStream::onVendorHceCommandComplete(const BtEvent& event) {
    OSW_debugOut(1, "AudioStream::%s() process", __func__);
    const uint8_t code = static_cast<uint8_t>(event.p.meToken->in.hciCommand & 0xFF);
    // Read once, before any step changes it, so the completion that moves the chain to configured
    // doesn't itself report the setup.
    const int state = m_state;
    switch (code) {
        case kEnableWbs:
            OSW_debugOut(1, "AudioStream::%s() EnableWbs", __func__);
            if (state == waitWbs) {
                OSW_debugOut(1, "AudioStream::%s() SetVoiceType", __func__);
                // The routing byte is 0 here even for I2S, which shows up as frame type 1;
                // m_routing itself goes out with the last command.
                advance(waitScoPcm,
                        writePcmIntParmCmd(0, rate(), m_routing == kRoutingI2s ? 1 : 0, kModeSlave));
            }
            break;
        case kWriteScoPcmIntParam:
            OSW_debugOut(1, "AudioStream::%s() WriteScoPcmIntParm", __func__);
            if (state == waitScoPcm) {
                OSW_debugOut(1, "AudioStream::%s() SetScoPcmInt", __func__);
                advance(waitDataFormat, writePcmDataFormatCmd());
            }
            break;
        case kWritePcmDataFormat:
            OSW_debugOut(1, "AudioStream::%s() WritePcmDataFormat", __func__);
            if (state == waitDataFormat) {
                OSW_debugOut(1, "AudioStream::%s() SetPcmDataFormat", __func__);
                // The state becomes configured as soon as this command is sent, so set(type) can
                // return success before it completes.
                advance(configured, writeIfacePcmParmCmd(m_routing, kModeSlave, m_negotiatedType, rate()));
                return;  // configured once this command completes
            }
            break;
        case kWriteI2sPcmIfaceParam:
            OSW_debugOut(1, "AudioStream::%s() WriteI2sPcmIfaceParam", __func__);
            break;
        default:
            OSW_debugOut(1, "AudioStream::%s() opcode=0x%04x", __func__, code);
            // Other commands, such as the PCM mute, leave here and don't repeat the setup callback
            // on a configured stream.
            return;
    }
    if (state == configured) {
        notifySetup();
    }
}

void AudioStream::notifySetup() {
    OSW_debugOut(1, "AudioStream::%s() fin..", __func__);
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        // Copied so that the call runs without m_callbackMutex, which isn't recursive: the
        // callback may itself call connect() or set().
        callback = m_callback;
    }
    if (callback) {
        OSW_debugOut(1, "AudioStream::%s() Notify", __func__);
        callback(setup_complete, util::Status::success);
    }
}

}  // namespace hu
