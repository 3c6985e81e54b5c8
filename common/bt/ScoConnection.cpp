/*
 * Runs the voice link of a device: it answers link requests, starts and stops the DSP along with
 * the link and reports progress to one callback. Connection manager events enter through the
 * static onCmgrEvent(), which finds the instance that owns the handler and passes them to its
 * handle methods. bind() ties the handler to a device, and setSpeechType() picks the parameters
 * that accept() or rejectAudio(0) apply before the link comes up. One static recursive mutex
 * covers the instance list and the link state.
 */
#include "bt/ScoConnection.h"

#include <algorithm>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"

namespace bt {

namespace {

constexpr uint8_t kAirModeReject = 0x1D;
constexpr uint8_t kInvalidLmpParms = 0x1E;

const char* name(BtStatus status) {
    return btStatusToString(status);
}

}  // namespace

// Recursive because onCmgrEvent() holds it while notify() locks it again, and the callback may
// call accept() or rejectAudio() on the same thread.
std::recursive_mutex ScoConnection::m_instancesMutex;
std::vector<ScoConnection*> ScoConnection::m_instances;

ScoConnection::ScoConnection(BtDspInterface& dsp, uint16_t unused) : m_dsp(&dsp) {
    (void)unused;
    m_dsp->initialize();
    // The lambda holds a bare this, which is why the destructor replaces it with nullptr.
    m_dsp->connect(
        [this](BtDspInterface::Events event, util::Status status) { onBluetoothDsp(event, status); });
    // Held from registration until the instance is listed, so an event on another thread waits and
    // then finds its owner.
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    BtStatus s = CMGR_RegisterHandler(&m_handler, &ScoConnection::onCmgrEvent);
    OSW_debugOut(1, "ScoConnection::%s() %s=CMGR_RegisterHandler()", __func__, name(s));
    s = CMGR_SetAudioDefaultParms(4);
    OSW_debugOut(1, "ScoConnection::%s() %s=CMGR_SetAudioDefaultParms()", __func__, name(s));
    m_instances.push_back(this);
}

ScoConnection::~ScoConnection() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
        // Once the instance is off the list, onCmgrEvent() drops further events for its handler.
        m_instances.erase(std::remove(m_instances.begin(), m_instances.end(), this), m_instances.end());
        (void)CMGR_DeregisterHandler(&m_handler);
        m_callback = nullptr;
    }
    // m_callback is already empty here, so a DSP event arriving before this call reports nothing.
    m_dsp->connect(nullptr);
}

bool ScoConnection::bind(const BtAddress& address, bool bind) {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    m_address = address;
    OSW_debugOut(1, "ScoConnection::%s() %s %s device", __func__, bind ? "bind" : "un-bind",
                 address.toString().c_str());
    if (bind) {
        const BD_ADDR raw = address.toBdAddr();
        BtStatus s = CMGR_CreateDataLink(&m_handler, &raw);
        OSW_debugOut(1, "ScoConnection::%s() %s=CMGR_CreateDataLink()", __func__, name(s));
        s = CmgrRegisterAudioHandler(&m_handler, true);
        OSW_debugOut(1, "ScoConnection::%s() %s=CMGR_RegisterAudioRequestHandler()", __func__, name(s));
    } else {
        // Undoes the binding in reverse order: the audio handler goes first, then the data link it
        // was registered on.
        BtStatus s = CmgrDeregisterAudioHandler(&m_handler);
        OSW_debugOut(1, "ScoConnection::%s() %s=CMGR_DeregisterAudioHandler()", __func__, name(s));
        s = CMGR_RemoveDataLink(&m_handler);
        OSW_debugOut(1, "ScoConnection::%s() %s=CMGR_RemoveDataLink()", __func__, name(s));
    }
    return true;
}

// Opens no link itself. It records the speech type that handleConnected() later compares with the
// real link, and does so even when it returns inUse. The audio parameters stay as they are;
// setSpeechType() picks those.
util::Status ScoConnection::connect(BtDspInterface::VoiceType type) {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    m_speechType = type;
    if (CMGR_IsAudioUp(&m_handler)) {
        OSW_debugOut(1, "ScoConnection::%s() SCO already connected", __func__);
        return util::Status::inUse;
    }
    return util::Status::success;
}

void ScoConnection::connect(Callback callback) {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    m_callback = std::move(callback);
}

util::Status ScoConnection::disconnect() {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    OSW_debugOut(1, "ScoConnection::%s() Disconnect Audio Link", __func__);
    return toStatus(CMGR_RemoveAudioLink(&m_handler));
}

void ScoConnection::setSpeechType(BtDspInterface::VoiceType type) {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    m_speechType = type;
    // Any type other than WBS gets the CVSD parameters.
    m_audioParms = type == BtDspInterface::WBS ? kParmsMsbc : kParmsCvsd;
    OSW_debugOut(1, "ScoConnection::%s() Audio Connection params:%d", __func__, m_audioParms);
    m_dsp->setNegotiatedSpeechType(type);
}

util::Status ScoConnection::accept() {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    OSW_debugOut(1, "ScoConnection::%s() HU Accept Request", __func__);
    // With a link already up the call fails before any state or parameter is touched.
    if (CMGR_IsAudioUp(&m_handler)) {
        return util::Status::failed;
    }
    // Accepted with the audio path: whatever an earlier fast reconnection left, this link has it.
    m_fastReconnect = false;
    setAcceptAll(m_speechType);
    const BtStatus s = CMGR_AcceptAudioLink(&m_handler, 0);
    OSW_debugOut(1, "ScoConnection::%s() %s=CMGR_AcceptAudioLink()", __func__, name(s));
    return toStatus(s);
}

// A reason of 0 accepts the link but leaves the DSP alone: handleConnected() then skips the start
// and handleDisconnected() the stop. Any other value is passed on as the reason for refusing.
util::Status ScoConnection::rejectAudio(uint8_t reason) {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    if (reason == 0) {
        OSW_debugOut(1, "ScoConnection::%s() fast re-connection - w/o DSP..", __func__);
        // Set before the link is accepted, so that the connected event already sees it.
        m_fastReconnect = true;
        setAcceptAll(m_speechType);
    } else {
        m_fastReconnect = false;
    }
    const BtStatus s = CMGR_AcceptAudioLink(&m_handler, reason);
    OSW_debugOut(1, "ScoConnection::%s() %s=CMGR_RejectAudioLink()", __func__, name(s));
    // Pending counts as accepted, since the outcome arrives later as an event.
    if (s != BT_STATUS_SUCCESS && s != BT_STATUS_PENDING) {
        m_fastReconnect = false;  // not accepted: no link follows
    }
    return toStatus(s);
}

// From here on the link counts as a normal one, so its link-down event stops the DSP.
void ScoConnection::endFastReconnect() {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    if (m_fastReconnect) {
        OSW_debugOut(1, "ScoConnection::%s() fast re-connection ended", __func__);
        m_fastReconnect = false;
    }
}

// The choice rests on m_audioParms alone: 5 selects channel type 1, while 6 selects 3. Callers run
// this before accepting, so that the new link uses these settings.
void ScoConnection::setAcceptAll(BtDspInterface::VoiceType type) {
    (void)type;
    (void)CMGR_SetAudioChannelType(m_audioParms < 6 ? 1 : 3);
    (void)CMGR_SetAudioDefaultParms(m_audioParms);
    OSW_debugOut(1, "ScoConnection::%s() audio parms: %d", __func__, m_audioParms);
}

// Wide band needs both an eSCO link and transparent air mode, because mSBC frames must pass
// through the controller unchanged. Anything else is treated as narrow band.
BtDspInterface::VoiceType ScoConnection::getVoiceType(const BtScoConnect& link) {
    return link.scoLinkType == BLT_ESCO && link.scoAirMode == BSAM_TRANSPARENT ? BtDspInterface::WBS
                                                                               : BtDspInterface::NBS;
}

std::string ScoConnection::vSettings2String(uint16_t settings, std::string& text) {
    static const struct {
        uint16_t bit;
        const char* name;
    } kBits[] = {{1u << 8, "uLaw "},  {1u << 9, "aLaw "}, {1u << 6, "2's "}, {1u << 7, "signed "},
                 {1u << 5, "16bit "}, {1u << 0, "uLaw "}, {1u << 1, "aLaw "}};
    // Names are appended in table order, not bit order: 0x0060 adds "2's " and then "16bit ".
    for (const auto& b : kBits) {
        if (settings & b.bit) {
            text += b.name;
        }
    }
    if (settings & 0x3) {
        text += "TRAN";
    }
    return text;
}

void ScoConnection::onCmgrEvent(CmgrHandler* handler, CmgrEvent event, BtStatus status) {
    // Held during the dispatch: an instance is not destroyed while its event runs.
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    // Each instance embeds its handler, so the handler's address identifies the owner.
    auto it = std::find_if(m_instances.begin(), m_instances.end(),
                           [handler](const ScoConnection* c) { return &c->m_handler == handler; });
    if (it == m_instances.end()) {
        return;
    }
    ScoConnection& self = **it;
    switch (event) {
        case CMEVENT_DATA_LINK_DIS:
            (void)CmgrDeregisterAudioHandler(handler);
            break;
        case CMEVENT_AUDIO_LINK_REQ:
            OSW_debugOut(1, "ScoConnection::%s() AUDIO_LINK_REQ", __func__);
            self.handleRequest(status);
            break;
        case CMEVENT_AUDIO_LINK_CON:
            OSW_debugOut(1, "ScoConnection::%s() AUDIO_LINK_CON", __func__);
            self.handleConnected(status);
            break;
        case CMEVENT_AUDIO_LINK_DIS:
            OSW_debugOut(1, "ScoConnection::%s() AUDIO_LINK_DIS", __func__);
            self.handleDisconnected();
            break;
        default:
            break;
    }
}

uint8_t ScoConnection::linkType() const {
    // Without link details the type is taken to be eSCO.
    return m_handler.scoConnect ? m_handler.scoConnect->scoLinkType : static_cast<uint8_t>(BLT_ESCO);
}

void ScoConnection::handleRequest(BtStatus status) {
    if (status != BT_STATUS_SUCCESS) {
        return;
    }
    const uint8_t type = linkType();
    // A plain SCO link carries narrow band only, so the request overrides the speech type chosen
    // earlier. The later comparison in handleConnected() then expects NBS.
    if (type == BLT_SCO) {
        OSW_debugOut(1, "ScoConnection::%s() !!! SCO requested !!!", __func__);
        m_audioParms = kParmsSco;
        m_speechType = BtDspInterface::NBS;
        m_dsp->setNegotiatedSpeechType(BtDspInterface::NBS);
    }
    // Nothing is answered here; the listener decides by calling accept() or rejectAudio().
    notify(AcceptReq, util::Status::success, 0, type);
}

void ScoConnection::handleConnected(BtStatus status) {
    const uint8_t errCode = m_handler.errCode;
    OSW_debugOut(1, "ScoConnection::%s() handleScoConnected status [%s], error[%d]", __func__, name(status),
                 errCode);
    if (status != BT_STATUS_SUCCESS) {
        OSW_ERROR("Sco Connection Error [%s]", btErrCodeToString(errCode));
        // No link came up: no link-down follows to end a fast reconnection.
        m_fastReconnect = false;
        // The air mode was refused, so the next attempt goes straight to the CVSD parameters
        // instead of stepping down.
        if (errCode == kAirModeReject) {
            OSW_debugOut(1, "ScoConnection::%s() SCO_AIR_MODE_REJECT", __func__);
            m_audioParms = kParmsCvsd;
            if (m_speechType == BtDspInterface::WBS) {
                m_dsp->setNegotiatedSpeechType(BtDspInterface::NBS);
            }
        } else {
            if (errCode == kInvalidLmpParms) {
                OSW_debugOut(1, "ScoConnection::%s() INVALID_LMP_PARM", __func__);
                // Each such failure moves one parameter set down for the next attempt, stopping at
                // 1: 3 becomes 2, then 1, and stays there.
                if (m_audioParms > 1) {
                    --m_audioParms;
                }
            } else {
                OSW_debugOut(1, "ScoConnection::%s() error:%d", __func__, errCode);
            }
            // Once the steps have reached the CVSD range, wide band is no longer possible and the
            // DSP is told to use narrow band.
            if (m_speechType == BtDspInterface::WBS && m_audioParms <= kParmsCvsd) {
                m_dsp->setNegotiatedSpeechType(BtDspInterface::NBS);
            }
        }
    } else if (!m_fastReconnect && m_handler.scoConnect) {
        const BtScoConnect& link = *m_handler.scoConnect;
        // Taken from the link that actually came up, which may differ from the speech type asked
        // for.
        const BtDspInterface::VoiceType linkVoice = getVoiceType(link);
        if (linkVoice == m_speechType) {
            (void)m_dsp->start(link.scoHciHandle, m_speechType);
            // Success returns to the standard set for this voice, undoing earlier steps down.
            m_audioParms = linkVoice == BtDspInterface::WBS ? kParmsMsbc : kParmsCvsd;
        } else {
            // The DSP follows the real link, while m_speechType and m_audioParms keep their
            // values.
            OSW_ERROR("!!! Other Audio Parameters !!!");
            (void)m_dsp->start(link.scoHciHandle, linkVoice);
        }
    }
    // Sent for failures too, and last, so the callback sees the parameters already adjusted for
    // another attempt.
    notify(Connected, toStatus(status), errCode, linkType());
}

void ScoConnection::handleDisconnected() {
    // The DSP was not started for this link, so there is nothing to stop. The flag is used up here
    // and the next link is handled normally.
    if (m_fastReconnect) {
        m_fastReconnect = false;
    } else {
        (void)m_dsp->stop();
    }
    notify(Disconnected, util::Status::success, m_handler.errCode, BLT_ESCO);
}

// Only the two completion events are passed on; other DSP events are ignored.
void ScoConnection::onBluetoothDsp(BtDspInterface::Events event, util::Status status) {
    if (event == BtDspInterface::setup_complete) {
        OSW_debugOut(1, "ScoConnection::%s() Events::setup_complete", __func__);
        notify(DspSetupComplete, status, 0, BLT_ESCO);
    } else if (event == BtDspInterface::start_complete) {
        OSW_debugOut(1, "ScoConnection::%s() Events::start_complete", __func__);
        notify(DspStartComplete, status, 0, BLT_ESCO);
    }
}

// The callback runs with the mutex held, so it must not wait for another thread that needs any
// ScoConnection.
void ScoConnection::notify(ScoEvents event, util::Status status, uint8_t errCode, uint8_t linkType) {
    std::lock_guard<std::recursive_mutex> lock(m_instancesMutex);
    if (m_callback) {
        m_callback(event, m_address, status, errCode, linkType);
    }
}

}  // namespace bt
