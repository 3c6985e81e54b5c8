#include "PhoneAdapterProxy.h"

void PhoneAdapterProxy::getLocalDeviceAddress(Completion<bt::BtAddress> done) {
    sendMethodCall("getLocalDeviceAddress", std::move(done));
}

void PhoneAdapterProxy::getLocalDeviceName(Completion<std::string> done) {
    sendMethodCall("getLocalDeviceName", std::move(done));
}

void PhoneAdapterProxy::setLocalDeviceName(const std::string& name, Completion<bool> done) {
    sendMethodCall("setLocalDeviceName", std::move(done), name);
}

void PhoneAdapterProxy::setDeviceAccessibility(bt::AccessibilityMode mode, Completion<BtStatus> done) {
    sendMethodCall("setDeviceAccessibility", std::move(done), mode);
}

void PhoneAdapterProxy::getDeviceAccessibility(Completion<bt::AccessibilityMode> done) {
    sendMethodCall("getDeviceAccessibility", std::move(done));
}

void PhoneAdapterProxy::switchDeviceRadio(bool on, Completion<BtStatus> done) {
    sendMethodCall("switchDeviceRadio", std::move(done), on);
}

void PhoneAdapterProxy::isDeviceRadioOn(Completion<bool> done) {
    sendMethodCall("isDeviceRadioOn", std::move(done));
}

void PhoneAdapterProxy::startInquiry(unsigned int codFilter, Completion<BtStatus> done) {
    sendMethodCall("startInquiry", std::move(done), codFilter);
}

void PhoneAdapterProxy::cancelInquiry(Completion<BtStatus> done) {
    sendMethodCall("cancelInquiry", std::move(done));
}

void PhoneAdapterProxy::connectDevice(const bt::BtAddress& address, Completion<BtStatus> done) {
    sendMethodCall("connectDevice", std::move(done), address);
}

void PhoneAdapterProxy::disconnectDevice(const bt::BtAddress& address, Completion<BtStatus> done) {
    sendMethodCall("disconnectDevice", std::move(done), address);
}

void PhoneAdapterProxy::forceDeviceDisconnecton(const bt::BtAddress& address, Completion<BtStatus> done) {
    sendMethodCall("forceDeviceDisconnecton", std::move(done), address);
}

void PhoneAdapterProxy::searchServices(const bt::BtAddress& address,
                                       const std::vector<bt::SdpServiceClass>& services,
                                       Completion<ServicesResult> done) {
    sendMethodCall("searchServices", std::move(done), address, services);
}

void PhoneAdapterProxy::confirmPairing(const bt::BtAddress& address, bt::AuthenticationType type, bool accept,
                                       const std::string& passkey, Completion<BtStatus> done) {
    sendMethodCall("confirmPairing", std::move(done), address, type, accept, passkey);
}

void PhoneAdapterProxy::cancelPairing(const bt::BtAddress& address, Completion<BtStatus> done) {
    sendMethodCall("cancelPairing", std::move(done), address);
}

void PhoneAdapterProxy::unpairDevice(const bt::BtAddress& address, Completion<BtStatus> done) {
    sendMethodCall("unpairDevice", std::move(done), address);
}

void PhoneAdapterProxy::getRemoteDevices(bt::RemoteDeviceMask mask, Completion<DevicesResult> done) {
    sendMethodCall("getRemoteDevices", std::move(done), mask);
}

void PhoneAdapterProxy::removeAllPairedDevices(Completion<BtStatus> done) {
    sendMethodCall("removeAllPairedDevices", std::move(done));
}

void PhoneAdapterProxy::enablePairingAutoConfirmation(bool enable, Completion<BtStatus> done) {
    sendMethodCall("enablePairingAutoConfirmation", std::move(done), enable);
}

void PhoneAdapterProxy::setDeviceSetting(const std::string& address, rdp::DeviceSetting setting, int value,
                                         Completion<util::Status> done) {
    sendMethodCall("setDeviceSetting", std::move(done), address, setting, value);
}

void PhoneAdapterProxy::getDeviceSetting(const std::string& address, rdp::DeviceSetting setting,
                                         Completion<SettingResult> done) {
    sendMethodCall("getDeviceSetting", std::move(done), address, setting);
}

void PhoneAdapterProxy::resetDevicesSettings(Completion<bool> done) {
    sendMethodCall("resetDevicesSettings", std::move(done));
}

void PhoneAdapterProxy::getDeviceSettings(const std::string& address, Completion<SettingsResult> done) {
    sendMethodCall("getDeviceSettings", std::move(done), address);
}

void PhoneAdapterProxy::setDeviceLinkedSimId(const std::string& address, const std::string& simId,
                                             Completion<util::Status> done) {
    sendMethodCall("setDeviceLinkedSimId", std::move(done), address, simId);
}

void PhoneAdapterProxy::getPairedDevicesQuantity(Completion<unsigned short> done) {
    sendMethodCall("getPairedDevicesQuantity", std::move(done));
}

void PhoneAdapterProxy::getRssiAndLinkQuality(const bt::BtAddress& address, Completion<RssiResult> done) {
    sendMethodCall("getRssiAndLinkQuality", std::move(done), address);
}

void PhoneAdapterProxy::findPhoneLinkedWithSimId(const std::string& simId, Completion<bt::BtAddress> done) {
    sendMethodCall("findPhoneLinkedWithSimId", std::move(done), simId);
}

void PhoneAdapterProxy::disableSniff(bool disable, const bt::BtAddress& address, Completion<BtStatus> done) {
    sendMethodCall("disableSniff", std::move(done), disable, address);
}
