/*
 * Declares the calls by which other programs control the cellular modem and ask for its state. The
 * macro lists each method with its parameters and its completion, and the class hands that list to
 * TARN_ARMI_INTERFACE together with an interface name and a socket path. Calls carry a request and
 * at most one result, while changes that happen later are broadcast as events. Since the method
 * names also serve as wire names, renaming an entry changes the protocol for client and service
 * and not just the source.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "proxies/NadEvents.h"
#include "proxies/NadTypes.h"
#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/Status.h"

// Result types differ between neighbouring calls, so check each entry before handling its answer.
// SIM and network settings mostly use nad::Status, per-phone data and the remote-SIM calls mostly
// use util::Status, and PIN and PUK entry give a bool. Where nad::Status is paired with data it
// comes first, but getDeviceSetting puts its util::Status last, after the address, the setting and
// the value. getInternetConnectionStatus completes without a value, as connectInternet and
// disconnectInternet do, so the connection state is not in its answer.
// enableNotificationToHuService has no completion at all.
#define TARN_NAD_ADAPTER_METHODS(M)                                                                          \
    M(getSimState, (tarn::armi::Completion<nad::SimState> done))                                             \
    M(getSimIdentification, (tarn::armi::Completion<std::string> done))                                      \
    M(getCallingLineIdentification,                                                                          \
      (tarn::armi::Completion<std::pair<nad::Status, CallingLineIdentification>> done))                      \
    M(getNetworkProviderSelectionMode,                                                                       \
      (tarn::armi::Completion<std::pair<nad::Status, NetworkProviderSelectionMode>> done))                   \
    M(setCallingLineIdentification,                                                                          \
      (const CallingLineIdentification& clir, tarn::armi::Completion<nad::Status> done))                     \
    M(getCallWaitingToneActive, (tarn::armi::Completion<nad::Status> done))                                  \
    M(setCallWaitingTone, (bool enable, tarn::armi::Completion<nad::Status> done))                           \
    M(getNetworkOperatingModes, (tarn::armi::Completion<std::vector<NetworkOperatingModeExtended>> done))    \
    M(setNetworkOperatingModes,                                                                              \
      (const std::vector<NetworkOperatingMode>& modes, tarn::armi::Completion<nad::Status> done))            \
    M(isDataConnectionPermitted, (tarn::armi::Completion<bool> done))                                        \
    M(setDataConnectionPermission, (bool permitted, tarn::armi::Completion<> done))                          \
    M(isRoamingDataConnectionPermitted, (tarn::armi::Completion<nad::RoamingPermissionStatus> done))         \
    M(setRoamingDataConnectionPermission, (bool permitted, tarn::armi::Completion<> done))                   \
    M(requestReenterSIMPin, (tarn::armi::Completion<nad::Status> done))                                      \
    M(isNetworkRoamingPermitted, (tarn::armi::Completion<nad::RoamingPermissionStatus> done))                \
    M(setNetworkRoamingPermission, (bool permitted, tarn::armi::Completion<nad::Status> done))               \
    M(requestNetworkProviderList,                                                                            \
      (tarn::armi::Completion<std::pair<nad::Status, std::vector<NetworkProvider>>> done))                   \
    M(setNetworkProvider, (const std::string& providerId, tarn::armi::Completion<nad::Status> done))         \
    M(setCallForwarding,                                                                                     \
      (const CallForwardingConfiguration& configuration, tarn::armi::Completion<nad::Status> done))          \
    M(getCallForwarding, (CallForwardingType type,                                                           \
                          tarn::armi::Completion<std::pair<nad::Status, CallForwardingConfiguration>> done)) \
    M(connectInternet, (tarn::armi::Completion<> done))                                                      \
    M(disconnectInternet, (tarn::armi::Completion<> done))                                                   \
    M(getInternetConnectionStatus, (tarn::armi::Completion<> done))                                          \
    M(enterSimPin, (const std::string& pin, tarn::armi::Completion<bool> done))                              \
    M(enterSimPuk, (const std::string& puk, const std::string& newPin, tarn::armi::Completion<bool> done))   \
    M(setBtAddressAsContactSource,                                                                           \
      (const std::string& btAddress, bool enable, tarn::armi::Completion<bool> done))                        \
    M(getBtAddressOfContactSource, (tarn::armi::Completion<std::string> done))                               \
    M(setAutomaticConnectionEstablishmentEnabled, (bool enabled, tarn::armi::Completion<nad::Status> done))  \
    M(isAutomaticConnectionEstablishmentEnabled, (tarn::armi::Completion<bool> done))                        \
    M(setInternetAccessPoint,                                                                                \
      (const ProviderConnectionConfiguration& configuration, tarn::armi::Completion<nad::Status> done))      \
    M(getAudioSamplingRate, (tarn::armi::Completion<SamplingRate> done))                                     \
    M(setAudioSapmlingRate, (SamplingRate rate, tarn::armi::Completion<nad::Status> done))                   \
    M(setDeviceSetting, (const std::string& btAddress, rdp::DeviceSetting setting, int value,                \
                         tarn::armi::Completion<util::Status> done))                                         \
    M(getDeviceSetting,                                                                                      \
      (const std::string& btAddress, rdp::DeviceSetting setting,                                             \
       tarn::armi::Completion<std::tuple<std::string, rdp::DeviceSetting, int, util::Status>> done))         \
    M(deleteCallList, (const std::string& btAddress, tarn::armi::Completion<util::Status> done))             \
    M(deleteSimData, (const std::string& btAddress, tarn::armi::Completion<util::Status> done))              \
    M(setDeviceID, (const std::string& deviceId, tarn::armi::Completion<> done))                             \
    M(connectRsapClient, (bool autoPinEntry, tarn::armi::Completion<util::Status> done))                     \
    M(disconenctRsapClient, (tarn::armi::Completion<util::Status> done))                                     \
    M(getRsapClientConnectionStatus, (tarn::armi::Completion<sap::RsapClientConnStatus> done))               \
    M(getLocalSimPresence, (tarn::armi::Completion<nad::SimPresence> done))                                  \
    M(isReadyForRsap, (tarn::armi::Completion<bool> done))                                                   \
    M(linkSimIdWithBtAddress, (const std::string& btAddress, tarn::armi::Completion<bool> done))             \
    M(enableNotificationToHuService, (bool enable))

// The cellular modem service (kelvane): SIM, network, call settings, data connection,
// audio rate, per-phone data and the remote-SIM client. Broadcasts nad::ConnectionEvent,
// sap::RsapClientEvent and bt::AudioEvent. Two wire names keep their spelling
// ("setAudioSapmlingRate", "disconenctRsapClient").
class NadAdapterInterface : public NadAdapterTypes {
public:
    // Some inputs are told apart by order alone. enterSimPuk takes the PUK first and the new PIN
    // second, both as strings, so a swapped call compiles and sends the wrong code as PUK. The
    // roaming getters answer with a RoamingPermissionStatus although their setters take a bool, so
    // a value that was read cannot simply be written back. Call forwarding is symmetrical:
    // getCallForwarding returns the same CallForwardingConfiguration that setCallForwarding takes.
    static constexpr const char* interfaceName = "NadAdapterInterface";
    // One service answers this interface, so a single path is enough, unlike the hands-free and
    // message interfaces, which name one path for the phone and one for the modem.
    static constexpr const char* socketPath = proxies::kNadAdapterSocketPath;

    // Expanding the list inside the class lets its entries use names from the base NadAdapterTypes
    // without a qualifier, while types from nad, sap, rdp and util are written with their
    // namespace. A new entry needs its parameter list in parentheses and, unless it is the last, a
    // backslash at the end of its line.
    TARN_ARMI_INTERFACE(NadAdapterInterface, TARN_NAD_ADAPTER_METHODS)
};
