// The phone-side Bluetooth adapter of dovrel: identity, accessibility, inquiry, links,
// service discovery, pairing, device database and link control.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BtAddress.h"
#include "BtDeviceSettings.h"
#include "BtTypes.h"
#include "Event.h"
#include "RemoteDevice.h"
#include "SocketPaths.h"
#include "Status.h"
#include "tarn/armi/Completion.h"

namespace rdp {
// Identifier of a stored per-phone setting (1 byte); defined with the modem-side records.
enum class DeviceSetting : std::uint8_t;
}  // namespace rdp

class PhoneAdapterInterface {
public:
    static constexpr const char* interfaceName = "PhoneAdapterInterface";
    static constexpr const char* socketPath = proxies::kPhoneAdapterSocketPath;

    // The Bluetooth stack's status code, 4 bytes.
    using BtStatus = unsigned long;
    using ServicesResult = std::pair<BtStatus, std::vector<bt::SdpServiceClass>>;
    using DevicesResult = std::pair<BtStatus, std::vector<bt::RemoteDevice>>;
    using SettingResult = std::tuple<std::string, rdp::DeviceSetting, int, util::Status>;
    using SettingsResult = std::tuple<std::string, bt::BtDeviceSettings, util::Status>;
    using RssiResult = std::pair<int, int>;

    template <class R>
    using Completion = tarn::armi::Completion<R>;

    virtual ~PhoneAdapterInterface() = default;

    virtual void getLocalDeviceAddress(Completion<bt::BtAddress> done) = 0;
    virtual void getLocalDeviceName(Completion<std::string> done) = 0;
    virtual void setLocalDeviceName(const std::string& name, Completion<bool> done) = 0;
    virtual void setDeviceAccessibility(bt::AccessibilityMode mode, Completion<BtStatus> done) = 0;
    virtual void getDeviceAccessibility(Completion<bt::AccessibilityMode> done) = 0;
    virtual void switchDeviceRadio(bool on, Completion<BtStatus> done) = 0;
    virtual void isDeviceRadioOn(Completion<bool> done) = 0;
    virtual void startInquiry(unsigned int codFilter, Completion<BtStatus> done) = 0;
    virtual void cancelInquiry(Completion<BtStatus> done) = 0;
    virtual void connectDevice(const bt::BtAddress& address, Completion<BtStatus> done) = 0;
    virtual void disconnectDevice(const bt::BtAddress& address, Completion<BtStatus> done) = 0;
    virtual void forceDeviceDisconnecton(const bt::BtAddress& address, Completion<BtStatus> done) = 0;
    virtual void searchServices(const bt::BtAddress& address,
                                const std::vector<bt::SdpServiceClass>& services,
                                Completion<ServicesResult> done) = 0;
    virtual void confirmPairing(const bt::BtAddress& address, bt::AuthenticationType type, bool accept,
                                const std::string& passkey, Completion<BtStatus> done) = 0;
    virtual void cancelPairing(const bt::BtAddress& address, Completion<BtStatus> done) = 0;
    virtual void unpairDevice(const bt::BtAddress& address, Completion<BtStatus> done) = 0;
    virtual void getRemoteDevices(bt::RemoteDeviceMask mask, Completion<DevicesResult> done) = 0;
    virtual void removeAllPairedDevices(Completion<BtStatus> done) = 0;
    virtual void enablePairingAutoConfirmation(bool enable, Completion<BtStatus> done) = 0;
    virtual void setDeviceSetting(const std::string& address, rdp::DeviceSetting setting, int value,
                                  Completion<util::Status> done) = 0;
    virtual void getDeviceSetting(const std::string& address, rdp::DeviceSetting setting,
                                  Completion<SettingResult> done) = 0;
    virtual void resetDevicesSettings(Completion<bool> done) = 0;
    virtual void getDeviceSettings(const std::string& address, Completion<SettingsResult> done) = 0;
    virtual void setDeviceLinkedSimId(const std::string& address, const std::string& simId,
                                      Completion<util::Status> done) = 0;
    virtual void getPairedDevicesQuantity(Completion<unsigned short> done) = 0;
    virtual void getRssiAndLinkQuality(const bt::BtAddress& address, Completion<RssiResult> done) = 0;
    virtual void findPhoneLinkedWithSimId(const std::string& simId, Completion<bt::BtAddress> done) = 0;
    virtual void disableSniff(bool disable, const bt::BtAddress& address, Completion<BtStatus> done) = 0;
};
