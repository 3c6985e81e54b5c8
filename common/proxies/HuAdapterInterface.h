/*
 * Declares the calls that manage the head unit's Bluetooth side and test the handset. The macro
 * lists the methods with their completions, and the class adds the interface name and socket and
 * hands the list to TARN_ARMI_INTERFACE. The records and enumerations used in the list come from
 * the base HuAdapterTypes, so they can be used without the call framework. The proxy and the
 * service base both derive from the result.
 */
#pragma once

#include <cstdint>
#include <string>

#include "proxies/HuAdapterTypes.h"
#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"

// Paired devices are read in two steps: getNumberOfPairedDevices gives a count, then
// getPairedDeviceInformation fetches one record by index, and the record repeats the index as its
// first element. Success is reported as bool by some calls and as an int by others, such as the
// delete and test calls, so results cannot be handled alike. The uint8_t parameters of
// setIlluminationData and bthIlluminationTest are told apart by order alone; swapping two of them
// still compiles. bthTriggerLogFileWrite takes no completion, so its caller gets no answer.
#define TARN_HU_ADAPTER_METHODS(M)                                                                         \
    M(getLocalDeviceAddress, (tarn::armi::Completion<std::string> done))                                   \
    M(getLocalDeviceName, (tarn::armi::Completion<std::string> done))                                      \
    M(setLocalDeviceName, (const std::string& name, tarn::armi::Completion<bool> done))                    \
    M(setDovrelDeviceName, (const std::string& name, tarn::armi::Completion<bool> done))                   \
    M(startHuDevicePairing, (tarn::armi::Completion<bool> done))                                           \
    M(getNumberOfPairedDevices, (tarn::armi::Completion<uint8_t> done))                                    \
    M(getPairedDeviceInformation, (uint8_t index, tarn::armi::Completion<PairedDeviceInformation> done))   \
    M(deletePairingWithHU, (tarn::armi::Completion<int> done))                                             \
    M(deletePairingWithMobilePhones, (tarn::armi::Completion<int> done))                                   \
    M(getBTHIdentificationData, (tarn::armi::Completion<BTHDiagInfo> done))                                \
    M(enablePrivacyMode, (bool enable, tarn::armi::Completion<bool> done))                                 \
    M(isPrivacyModeEnabled, (tarn::armi::Completion<bool> done))                                           \
    M(bthStartAudioTest, (bool mode, tarn::armi::Completion<int> done))                                    \
    M(bthIsAudioTestActive, (bool mode, tarn::armi::Completion<bool> done))                                \
    M(bthKeypadTest, (BthKeyTest test, tarn::armi::Completion<int> done))                                  \
    M(bthIlluminationTest, (uint8_t func, uint8_t search, uint8_t mask, tarn::armi::Completion<int> done)) \
    M(bthStopAllTests, (tarn::armi::Completion<int> done))                                                 \
    M(bthSendAtCommand, (const std::string& command, tarn::armi::Completion<int> done))                    \
    M(bthGetChargingState, (tarn::armi::Completion<int> done))                                             \
    M(bthEnableChargingAfterBussleep, (bool state, tarn::armi::Completion<> done))                         \
    M(setIlluminationData, (uint8_t SwIll_NightDay, uint8_t SwIllLvl_Dim_Md, uint8_t SwIllLvl,             \
                            uint8_t FctIllLvl, tarn::armi::Completion<> done))                             \
    M(bthTriggerLogFileWrite, (const std::string& reason))                                                 \
    M(getBthPresence, (tarn::armi::Completion<bool> done))                                                 \
    M(getRssiAndLinkQuality, (tarn::armi::Completion<RssiAndLinkQuality> done))                            \
    M(resetUserData, (uint8_t mode, tarn::armi::Completion<bool> done))

// marlend's head-unit-side Bluetooth adapter: identity, pairing, paired devices, privacy
// mode, handset tests and settings, radio figures, user-data reset. Broadcasts
// util::SystemEvent (privacy mode) and bt::PairingReqEvent.
class HuAdapterInterface : public HuAdapterTypes {
public:
    static constexpr const char* interfaceName = "HuAdapterInterface";
    static constexpr const char* socketPath = proxies::kHuAdapterSocketPath;

    // BthKeyTest, PairedDeviceInformation and RssiAndLinkQuality are found through the base class,
    // which is why the list can name them unqualified. Completion has no alias in this class and
    // is therefore written out in full.
    TARN_ARMI_INTERFACE(HuAdapterInterface, TARN_HU_ADAPTER_METHODS)
};
