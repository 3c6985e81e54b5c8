// Call audio and ringtone routing toward the head unit and the handset. Stub with the interface
// the hands-free router informs; it keeps only the ringtone path until the audio routing is
// built.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bluesdk/hfg.h"
#include "hf/HfTypes.h"

class HfgAudioRouter {
public:
    static void setRingtonePath4Hu(const std::string& path) { ringtonePath() = path; }
    static const std::string& ringtonePath4Hu() { return ringtonePath(); }

    void initialize(bool enabled) { m_enabled = enabled; }

    // Kit channel events (stack thread).
    void onHfConnectionReq(HfgChannel*, hf::HfDeviceType) {}
    void onHfConnectionEstablished(HfgChannel*, hf::HfDeviceType) {}
    void onServiceDisconnected(HfgChannel*, const HfgCallbackParms*) {}
    void onAudioConnected(HfgChannel*, const HfgCallbackParms*) {}
    void onAudioDisconnected(HfgChannel*, uint16_t, BtRemoteDevice*) {}
    void onAudioDataSent(HfgChannel*, const HfgCallbackParms*) {}
    void onHfUnitCodecs(HfgChannel*, const HfgCallbackParms*) {}
    void onCodedConnectInd(HfgChannel*, const HfgCallbackParms*) {}
    void onSelectedCodecInd(HfgChannel*, const HfgCallbackParms*) {}

    // Gateway links (event loop).
    void onDeviceHfConnected(bool, bool) {}
    void onPhoneFeaturesNotyfication(uint32_t) {}
    void onNadFeaturesNotyfication(uint32_t) {}

    // Call state (event loop).
    void onCallIndicator(HfgChannel*, uint8_t, uint8_t, bool) {}
    void onWaitNotify(HfgChannel*, bool) {}
    void onRingAlert() {}

    // Commands of the head unit or the handset (stack thread).
    void onCallAccept(HfgChannel*) {}
    void onDial(HfgChannel*) {}
    void onMemoryDial(HfgChannel*) {}
    void onCallHangUp(HfgChannel*) {}

    // Voice recognition (event loop).
    void onVoiceRecogitionActivation(HfgChannel*, bool, std::function<void(bool)>) {}
    void onVoiceRecogitionState(bool) {}

    // The handset's RHP link and silent mode (event loop; RHP dispatcher).
    void onBthRhpConnected(bool) {}
    void setBthSilent(bool) {}

private:
    static std::string& ringtonePath() {
        static std::string path;
        return path;
    }
    bool m_enabled = false;
};
