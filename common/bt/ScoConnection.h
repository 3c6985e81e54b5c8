// The synchronous (SCO/eSCO) audio link to one remote device through the kit's connection
// manager: audio requests answered with a narrow- or wide-band parameter set, narrower sets
// after a failed setup, the audio path started and stopped with the link.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bluesdk/btkit.h"
#include "bt/BtAddress.h"
#include "bt/BtDspInterface.h"
#include "util/Status.h"

namespace bt {

class ScoConnection {
public:
    enum ScoEvents {
        AcceptReq = 0,
        Connected = 1,
        Disconnected = 2,
        DspSetupComplete = 3,
        DspStartComplete = 4
    };
    // Event, device, status, HCI error code of the link, link type (0 SCO, 2 eSCO).
    using Callback = std::function<void(ScoEvents, BtAddress&, util::Status, uint8_t, uint8_t)>;

    // Default audio parameter sets of the connection manager used here.
    static constexpr uint8_t kParmsSco = 1;
    static constexpr uint8_t kParmsCvsd = 5;
    static constexpr uint8_t kParmsMsbc = 7;

    ScoConnection(BtDspInterface& dsp, uint16_t unused);
    virtual ~ScoConnection();
    ScoConnection(const ScoConnection&) = delete;
    ScoConnection& operator=(const ScoConnection&) = delete;

    bool bind(const BtAddress& address, bool bind);
    util::Status connect(BtDspInterface::VoiceType type);
    void connect(Callback callback);
    util::Status disconnect();
    void setSpeechType(BtDspInterface::VoiceType type);
    util::Status accept();
    util::Status rejectAudio(uint8_t reason);
    // Leaves the fast-reconnection mode whose link did not come up.
    void endFastReconnect();
    void setAcceptAll(BtDspInterface::VoiceType type);
    const BtAddress& getAddr() const { return m_address; }

    static BtDspInterface::VoiceType getVoiceType(const BtScoConnect& link);
    // Appends the names of the voice setting's bits to `text`; returns the result.
    static std::string vSettings2String(uint16_t settings, std::string& text);

private:
    static void onCmgrEvent(CmgrHandler* handler, CmgrEvent event, BtStatus status);
    void handleRequest(BtStatus status);
    void handleConnected(BtStatus status);
    void handleDisconnected();
    void onBluetoothDsp(BtDspInterface::Events event, util::Status status);
    void notify(ScoEvents event, util::Status status, uint8_t errCode, uint8_t linkType);
    uint8_t linkType() const;

    BtDspInterface* m_dsp;
    BtAddress m_address;
    BtDspInterface::VoiceType m_speechType = BtDspInterface::NBS;
    CmgrHandler m_handler{};
    Callback m_callback;
    uint8_t m_audioParms = kParmsCvsd;
    bool m_fastReconnect = false;

    // Live instances; events of the stack thread are routed through it while instances
    // come and go on other threads. It also serialises the calls of the event loop with the
    // events of the stack thread.
    static std::recursive_mutex m_instancesMutex;
    static std::vector<ScoConnection*> m_instances;
};

}  // namespace bt
