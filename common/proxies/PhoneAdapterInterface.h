// The phone-side Bluetooth adapter of dovrel: identity, accessibility, inquiry, links,
// service discovery, pairing, device database and link control.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bt/BtAddress.h"
#include "bt/BtDeviceSettings.h"
#include "bt/BtTypes.h"
#include "bt/RemoteDevice.h"
#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/Status.h"
#include "util/event/Event.h"

namespace rdp {
// Identifier of a stored per-phone setting (1 byte); defined with the modem-side records.
enum class DeviceSetting : std::uint8_t;
}  // namespace rdp

// Every method answers through its Completion argument, so a result is not a return value. Watch
// the parameter types: link and pairing methods take a bt::BtAddress, while the settings methods
// and setDeviceLinkedSimId take the address as text. Outcomes differ as well: link control
// completes with BtStatus, storing a setting or a SIM id with util::Status, and setLocalDeviceName
// and resetDevicesSettings with a bool. A caller cannot handle them all alike. In disableSniff the
// flag comes before the address, and true switches sniff off.
#define TARN_PHONE_ADAPTER_METHODS(M)                                                                     \
    M(getLocalDeviceAddress, (Completion<bt::BtAddress> done))                                            \
    M(getLocalDeviceName, (Completion<std::string> done))                                                 \
    M(setLocalDeviceName, (const std::string& name, Completion<bool> done))                               \
    M(setDeviceAccessibility, (bt::AccessibilityMode mode, Completion<BtStatus> done))                    \
    M(getDeviceAccessibility, (Completion<bt::AccessibilityMode> done))                                   \
    M(switchDeviceRadio, (bool on, Completion<BtStatus> done))                                            \
    M(isDeviceRadioOn, (Completion<bool> done))                                                           \
    M(startInquiry, (unsigned int codFilter, Completion<BtStatus> done))                                  \
    M(cancelInquiry, (Completion<BtStatus> done))                                                         \
    M(connectDevice, (const bt::BtAddress& address, Completion<BtStatus> done))                           \
    M(disconnectDevice, (const bt::BtAddress& address, Completion<BtStatus> done))                        \
    M(forceDeviceDisconnecton, (const bt::BtAddress& address, Completion<BtStatus> done))                 \
    M(searchServices, (const bt::BtAddress& address, const std::vector<bt::SdpServiceClass>& services,    \
                       Completion<ServicesResult> done))                                                  \
    M(confirmPairing, (const bt::BtAddress& address, bt::AuthenticationType type, bool accept,            \
                       const std::string& passkey, Completion<BtStatus> done))                            \
    M(cancelPairing, (const bt::BtAddress& address, Completion<BtStatus> done))                           \
    M(unpairDevice, (const bt::BtAddress& address, Completion<BtStatus> done))                            \
    M(getRemoteDevices, (bt::RemoteDeviceMask mask, Completion<DevicesResult> done))                      \
    M(removeAllPairedDevices, (Completion<BtStatus> done))                                                \
    M(enablePairingAutoConfirmation, (bool enable, Completion<BtStatus> done))                            \
    M(setDeviceSetting,                                                                                   \
      (const std::string& address, rdp::DeviceSetting setting, int value, Completion<util::Status> done)) \
    M(getDeviceSetting,                                                                                   \
      (const std::string& address, rdp::DeviceSetting setting, Completion<SettingResult> done))           \
    M(resetDevicesSettings, (Completion<bool> done))                                                      \
    M(getDeviceSettings, (const std::string& address, Completion<SettingsResult> done))                   \
    M(setDeviceLinkedSimId,                                                                               \
      (const std::string& address, const std::string& simId, Completion<util::Status> done))              \
    M(getPairedDevicesQuantity, (Completion<unsigned short> done))                                        \
    M(getRssiAndLinkQuality, (const bt::BtAddress& address, Completion<RssiResult> done))                 \
    M(findPhoneLinkedWithSimId, (const std::string& simId, Completion<bt::BtAddress> done))               \
    M(disableSniff, (bool disable, const bt::BtAddress& address, Completion<BtStatus> done))

// Groups the types that the method list refers to. Calls with more than one result value combine
// them in a pair or tuple, whose parts have no names, so their order is part of the interface.
// DeviceSetting is only declared above, which is enough to pass it by value or to name it in
// SettingResult; code that uses a particular setting, such as DeviceSetting::useSap, must include
// NadTypes.h.
class PhoneAdapterInterface {
public:
    // Spelled like the class but kept as separate text: renaming the class does not change this
    // string.
    static constexpr const char* interfaceName = "PhoneAdapterInterface";
    static constexpr const char* socketPath = proxies::kPhoneAdapterSocketPath;

    // The Bluetooth stack's status code, 4 bytes.
    using BtStatus = unsigned long;
    using ServicesResult = std::pair<BtStatus, std::vector<bt::SdpServiceClass>>;
    using DevicesResult = std::pair<BtStatus, std::vector<bt::RemoteDevice>>;
    using SettingResult = std::tuple<std::string, rdp::DeviceSetting, int, util::Status>;
    using SettingsResult = std::tuple<std::string, bt::BtDeviceSettings, util::Status>;
    using RssiResult = std::pair<int, int>;

    // Must precede the expansion of the method list, which writes Completion<R> unqualified. Being
    // public, it also lets implementing classes and callers spell the parameter types as the list
    // does.
    template <class R>
    using Completion = tarn::armi::Completion<R>;

    // Expands the list inside the class, so that BtStatus, the result aliases and Completion
    // resolve to the members above. A new method is added to the list alone, and any new alias it
    // needs goes above this line.
    TARN_ARMI_INTERFACE(PhoneAdapterInterface, TARN_PHONE_ADAPTER_METHODS)
};
