#include "PhoneAdapterServiceBase.h"

PhoneAdapterServiceBase::PhoneAdapterServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
    registerMethod(makeFullyQualifiedName("getLocalDeviceAddress"),
                   &PhoneAdapterInterface::getLocalDeviceAddress);
    registerMethod(makeFullyQualifiedName("getLocalDeviceName"), &PhoneAdapterInterface::getLocalDeviceName);
    registerMethod(makeFullyQualifiedName("setLocalDeviceName"), &PhoneAdapterInterface::setLocalDeviceName);
    registerMethod(makeFullyQualifiedName("setDeviceAccessibility"),
                   &PhoneAdapterInterface::setDeviceAccessibility);
    registerMethod(makeFullyQualifiedName("getDeviceAccessibility"),
                   &PhoneAdapterInterface::getDeviceAccessibility);
    registerMethod(makeFullyQualifiedName("switchDeviceRadio"), &PhoneAdapterInterface::switchDeviceRadio);
    registerMethod(makeFullyQualifiedName("isDeviceRadioOn"), &PhoneAdapterInterface::isDeviceRadioOn);
    registerMethod(makeFullyQualifiedName("startInquiry"), &PhoneAdapterInterface::startInquiry);
    registerMethod(makeFullyQualifiedName("cancelInquiry"), &PhoneAdapterInterface::cancelInquiry);
    registerMethod(makeFullyQualifiedName("connectDevice"), &PhoneAdapterInterface::connectDevice);
    registerMethod(makeFullyQualifiedName("disconnectDevice"), &PhoneAdapterInterface::disconnectDevice);
    registerMethod(makeFullyQualifiedName("forceDeviceDisconnecton"),
                   &PhoneAdapterInterface::forceDeviceDisconnecton);
    registerMethod(makeFullyQualifiedName("searchServices"), &PhoneAdapterInterface::searchServices);
    registerMethod(makeFullyQualifiedName("confirmPairing"), &PhoneAdapterInterface::confirmPairing);
    registerMethod(makeFullyQualifiedName("cancelPairing"), &PhoneAdapterInterface::cancelPairing);
    registerMethod(makeFullyQualifiedName("unpairDevice"), &PhoneAdapterInterface::unpairDevice);
    registerMethod(makeFullyQualifiedName("getRemoteDevices"), &PhoneAdapterInterface::getRemoteDevices);
    registerMethod(makeFullyQualifiedName("removeAllPairedDevices"),
                   &PhoneAdapterInterface::removeAllPairedDevices);
    registerMethod(makeFullyQualifiedName("enablePairingAutoConfirmation"),
                   &PhoneAdapterInterface::enablePairingAutoConfirmation);
    registerMethod(makeFullyQualifiedName("setDeviceSetting"), &PhoneAdapterInterface::setDeviceSetting);
    registerMethod(makeFullyQualifiedName("getDeviceSetting"), &PhoneAdapterInterface::getDeviceSetting);
    registerMethod(makeFullyQualifiedName("resetDevicesSettings"),
                   &PhoneAdapterInterface::resetDevicesSettings);
    registerMethod(makeFullyQualifiedName("getDeviceSettings"), &PhoneAdapterInterface::getDeviceSettings);
    registerMethod(makeFullyQualifiedName("setDeviceLinkedSimId"),
                   &PhoneAdapterInterface::setDeviceLinkedSimId);
    registerMethod(makeFullyQualifiedName("getPairedDevicesQuantity"),
                   &PhoneAdapterInterface::getPairedDevicesQuantity);
    registerMethod(makeFullyQualifiedName("getRssiAndLinkQuality"),
                   &PhoneAdapterInterface::getRssiAndLinkQuality);
    registerMethod(makeFullyQualifiedName("findPhoneLinkedWithSimId"),
                   &PhoneAdapterInterface::findPhoneLinkedWithSimId);
    registerMethod(makeFullyQualifiedName("disableSniff"), &PhoneAdapterInterface::disableSniff);
}
