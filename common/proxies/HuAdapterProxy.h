#pragma once

#include "HuAdapterInterface.h"
#include "ProxyHelper.h"

// One call per method at a time.
class HuAdapterProxy : public ProxyHelper<HuAdapterInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;
    // Owning, on the interface's socket, named "HuAdapter" in the log lines.
    explicit HuAdapterProxy(tarn::armi::IoService& io) : ProxyHelper(io, "HuAdapter") {}

    void getLocalDeviceAddress(tarn::armi::Completion<std::string> done) override {
        sendMethodCall("getLocalDeviceAddress", std::move(done));
    }
    void getLocalDeviceName(tarn::armi::Completion<std::string> done) override {
        sendMethodCall("getLocalDeviceName", std::move(done));
    }
    void setLocalDeviceName(const std::string& name, tarn::armi::Completion<bool> done) override {
        sendMethodCall("setLocalDeviceName", std::move(done), name);
    }
    void setDovrelDeviceName(const std::string& name, tarn::armi::Completion<bool> done) override {
        sendMethodCall("setDovrelDeviceName", std::move(done), name);
    }
    void startHuDevicePairing(tarn::armi::Completion<bool> done) override {
        sendMethodCall("startHuDevicePairing", std::move(done));
    }
    void getNumberOfPairedDevices(tarn::armi::Completion<uint8_t> done) override {
        sendMethodCall("getNumberOfPairedDevices", std::move(done));
    }
    void getPairedDeviceInformation(uint8_t index,
                                    tarn::armi::Completion<PairedDeviceInformation> done) override {
        sendMethodCall("getPairedDeviceInformation", std::move(done), index);
    }
    void deletePairingWithHU(tarn::armi::Completion<int> done) override {
        sendMethodCall("deletePairingWithHU", std::move(done));
    }
    void deletePairingWithMobilePhones(tarn::armi::Completion<int> done) override {
        sendMethodCall("deletePairingWithMobilePhones", std::move(done));
    }
    void getBTHIdentificationData(tarn::armi::Completion<BTHDiagInfo> done) override {
        sendMethodCall("getBTHIdentificationData", std::move(done));
    }
    void enablePrivacyMode(bool enable, tarn::armi::Completion<bool> done) override {
        sendMethodCall("enablePrivacyMode", std::move(done), enable);
    }
    void isPrivacyModeEnabled(tarn::armi::Completion<bool> done) override {
        sendMethodCall("isPrivacyModeEnabled", std::move(done));
    }
    void bthStartAudioTest(bool mode, tarn::armi::Completion<int> done) override {
        sendMethodCall("bthStartAudioTest", std::move(done), mode);
    }
    void bthIsAudioTestActive(bool mode, tarn::armi::Completion<bool> done) override {
        sendMethodCall("bthIsAudioTestActive", std::move(done), mode);
    }
    void bthKeypadTest(BthKeyTest test, tarn::armi::Completion<int> done) override {
        sendMethodCall("bthKeypadTest", std::move(done), test);
    }
    void bthIlluminationTest(uint8_t func, uint8_t search, uint8_t mask,
                             tarn::armi::Completion<int> done) override {
        sendMethodCall("bthIlluminationTest", std::move(done), func, search, mask);
    }
    void bthStopAllTests(tarn::armi::Completion<int> done) override {
        sendMethodCall("bthStopAllTests", std::move(done));
    }
    void bthSendAtCommand(const std::string& command, tarn::armi::Completion<int> done) override {
        sendMethodCall("bthSendAtCommand", std::move(done), command);
    }
    void bthGetChargingState(tarn::armi::Completion<int> done) override {
        sendMethodCall("bthGetChargingState", std::move(done));
    }
    void bthEnableChargingAfterBussleep(bool state, tarn::armi::Completion<> done) override {
        sendMethodCall("bthEnableChargingAfterBussleep", std::move(done), state);
    }
    void setIlluminationData(uint8_t SwIll_NightDay, uint8_t SwIllLvl_Dim_Md, uint8_t SwIllLvl,
                             uint8_t FctIllLvl, tarn::armi::Completion<> done) override {
        sendMethodCall("setIlluminationData", std::move(done), SwIll_NightDay, SwIllLvl_Dim_Md, SwIllLvl,
                       FctIllLvl);
    }
    void bthTriggerLogFileWrite(const std::string& reason) override {
        sendMethodCall("bthTriggerLogFileWrite", ClosureOneWay(), reason);
    }
    void getBthPresence(tarn::armi::Completion<bool> done) override {
        sendMethodCall("getBthPresence", std::move(done));
    }
    void getRssiAndLinkQuality(tarn::armi::Completion<RssiAndLinkQuality> done) override {
        sendMethodCall("getRssiAndLinkQuality", std::move(done));
    }
    void resetUserData(uint8_t mode, tarn::armi::Completion<bool> done) override {
        sendMethodCall("resetUserData", std::move(done), mode);
    }
};
