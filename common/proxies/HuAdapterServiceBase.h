#pragma once

#include "HuAdapterInterface.h"
#include "ServiceBase.h"

class HuAdapterServiceBase : public ServiceBase<HuAdapterInterface> {
public:
    explicit HuAdapterServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
        registerAll<HuAdapterServiceBase>();
    }

    template <class F>
    static void forEachMethod(F&& f) {
        f("getLocalDeviceAddress", &HuAdapterInterface::getLocalDeviceAddress);
        f("getLocalDeviceName", &HuAdapterInterface::getLocalDeviceName);
        f("setLocalDeviceName", &HuAdapterInterface::setLocalDeviceName);
        f("setDovrelDeviceName", &HuAdapterInterface::setDovrelDeviceName);
        f("startHuDevicePairing", &HuAdapterInterface::startHuDevicePairing);
        f("getNumberOfPairedDevices", &HuAdapterInterface::getNumberOfPairedDevices);
        f("getPairedDeviceInformation", &HuAdapterInterface::getPairedDeviceInformation);
        f("deletePairingWithHU", &HuAdapterInterface::deletePairingWithHU);
        f("deletePairingWithMobilePhones", &HuAdapterInterface::deletePairingWithMobilePhones);
        f("getBTHIdentificationData", &HuAdapterInterface::getBTHIdentificationData);
        f("enablePrivacyMode", &HuAdapterInterface::enablePrivacyMode);
        f("isPrivacyModeEnabled", &HuAdapterInterface::isPrivacyModeEnabled);
        f("bthStartAudioTest", &HuAdapterInterface::bthStartAudioTest);
        f("bthIsAudioTestActive", &HuAdapterInterface::bthIsAudioTestActive);
        f("bthKeypadTest", &HuAdapterInterface::bthKeypadTest);
        f("bthIlluminationTest", &HuAdapterInterface::bthIlluminationTest);
        f("bthStopAllTests", &HuAdapterInterface::bthStopAllTests);
        f("bthSendAtCommand", &HuAdapterInterface::bthSendAtCommand);
        f("bthGetChargingState", &HuAdapterInterface::bthGetChargingState);
        f("bthEnableChargingAfterBussleep", &HuAdapterInterface::bthEnableChargingAfterBussleep);
        f("setIlluminationData", &HuAdapterInterface::setIlluminationData);
        f("bthTriggerLogFileWrite", &HuAdapterInterface::bthTriggerLogFileWrite);
        f("getBthPresence", &HuAdapterInterface::getBthPresence);
        f("getRssiAndLinkQuality", &HuAdapterInterface::getRssiAndLinkQuality);
        f("resetUserData", &HuAdapterInterface::resetUserData);
    }
};
