// Client stub of the phone adapter interface; up to eight calls of a method pending.
#pragma once

#include "PhoneAdapterInterface.h"
#include "ProxyHelper.h"

class PhoneAdapterProxy : public ProxyHelper<PhoneAdapterInterface, 8> {
public:
    using ProxyHelper::ProxyHelper;

    void getLocalDeviceAddress(Completion<bt::BtAddress> done) override;
    void getLocalDeviceName(Completion<std::string> done) override;
    void setLocalDeviceName(const std::string& name, Completion<bool> done) override;
    void setDeviceAccessibility(bt::AccessibilityMode mode, Completion<BtStatus> done) override;
    void getDeviceAccessibility(Completion<bt::AccessibilityMode> done) override;
    void switchDeviceRadio(bool on, Completion<BtStatus> done) override;
    void isDeviceRadioOn(Completion<bool> done) override;
    void startInquiry(unsigned int codFilter, Completion<BtStatus> done) override;
    void cancelInquiry(Completion<BtStatus> done) override;
    void connectDevice(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void disconnectDevice(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void forceDeviceDisconnecton(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void searchServices(const bt::BtAddress& address, const std::vector<bt::SdpServiceClass>& services,
                        Completion<ServicesResult> done) override;
    void confirmPairing(const bt::BtAddress& address, bt::AuthenticationType type, bool accept,
                        const std::string& passkey, Completion<BtStatus> done) override;
    void cancelPairing(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void unpairDevice(const bt::BtAddress& address, Completion<BtStatus> done) override;
    void getRemoteDevices(bt::RemoteDeviceMask mask, Completion<DevicesResult> done) override;
    void removeAllPairedDevices(Completion<BtStatus> done) override;
    void enablePairingAutoConfirmation(bool enable, Completion<BtStatus> done) override;
    void setDeviceSetting(const std::string& address, rdp::DeviceSetting setting, int value,
                          Completion<util::Status> done) override;
    void getDeviceSetting(const std::string& address, rdp::DeviceSetting setting,
                          Completion<SettingResult> done) override;
    void resetDevicesSettings(Completion<bool> done) override;
    void getDeviceSettings(const std::string& address, Completion<SettingsResult> done) override;
    void setDeviceLinkedSimId(const std::string& address, const std::string& simId,
                              Completion<util::Status> done) override;
    void getPairedDevicesQuantity(Completion<unsigned short> done) override;
    void getRssiAndLinkQuality(const bt::BtAddress& address, Completion<RssiResult> done) override;
    void findPhoneLinkedWithSimId(const std::string& simId, Completion<bt::BtAddress> done) override;
    void disableSniff(bool disable, const bt::BtAddress& address, Completion<BtStatus> done) override;
};
