#pragma once

#include <cstdint>
#include <string>

#include "HuAdapterTypes.h"
#include "SocketPaths.h"
#include "tarn/armi/Completion.h"

// marlend's head-unit-side Bluetooth adapter: identity, pairing, paired devices, privacy
// mode, handset tests and settings, radio figures, user-data reset. Broadcasts
// util::SystemEvent (privacy mode) and bt::PairingReqEvent.
class HuAdapterInterface : public HuAdapterTypes {
public:
    static constexpr const char* interfaceName = "HuAdapterInterface";
    static constexpr const char* socketPath = proxies::kHuAdapterSocketPath;

    virtual ~HuAdapterInterface() = default;
    virtual void getLocalDeviceAddress(tarn::armi::Completion<std::string> done) = 0;
    virtual void getLocalDeviceName(tarn::armi::Completion<std::string> done) = 0;
    virtual void setLocalDeviceName(const std::string& name, tarn::armi::Completion<bool> done) = 0;
    virtual void setDovrelDeviceName(const std::string& name, tarn::armi::Completion<bool> done) = 0;
    virtual void startHuDevicePairing(tarn::armi::Completion<bool> done) = 0;
    virtual void getNumberOfPairedDevices(tarn::armi::Completion<uint8_t> done) = 0;
    virtual void getPairedDeviceInformation(uint8_t index,
                                            tarn::armi::Completion<PairedDeviceInformation> done) = 0;
    virtual void deletePairingWithHU(tarn::armi::Completion<int> done) = 0;
    virtual void deletePairingWithMobilePhones(tarn::armi::Completion<int> done) = 0;
    virtual void getBTHIdentificationData(tarn::armi::Completion<BTHDiagInfo> done) = 0;
    virtual void enablePrivacyMode(bool enable, tarn::armi::Completion<bool> done) = 0;
    virtual void isPrivacyModeEnabled(tarn::armi::Completion<bool> done) = 0;
    virtual void bthStartAudioTest(bool mode, tarn::armi::Completion<int> done) = 0;
    virtual void bthIsAudioTestActive(bool mode, tarn::armi::Completion<bool> done) = 0;
    virtual void bthKeypadTest(BthKeyTest test, tarn::armi::Completion<int> done) = 0;
    virtual void bthIlluminationTest(uint8_t func, uint8_t search, uint8_t mask,
                                     tarn::armi::Completion<int> done) = 0;
    virtual void bthStopAllTests(tarn::armi::Completion<int> done) = 0;
    virtual void bthSendAtCommand(const std::string& command, tarn::armi::Completion<int> done) = 0;
    virtual void bthGetChargingState(tarn::armi::Completion<int> done) = 0;
    virtual void bthEnableChargingAfterBussleep(bool state, tarn::armi::Completion<> done) = 0;
    virtual void setIlluminationData(uint8_t SwIll_NightDay, uint8_t SwIllLvl_Dim_Md, uint8_t SwIllLvl,
                                     uint8_t FctIllLvl, tarn::armi::Completion<> done) = 0;
    virtual void bthTriggerLogFileWrite(const std::string& reason) = 0;
    virtual void getBthPresence(tarn::armi::Completion<bool> done) = 0;
    virtual void getRssiAndLinkQuality(tarn::armi::Completion<RssiAndLinkQuality> done) = 0;
    virtual void resetUserData(uint8_t mode, tarn::armi::Completion<bool> done) = 0;
};
