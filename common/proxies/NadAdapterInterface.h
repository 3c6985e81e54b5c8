#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "NadEvents.h"
#include "NadTypes.h"
#include "SocketPaths.h"
#include "Status.h"
#include "tarn/armi/Completion.h"

// The cellular modem service (kelvane): SIM, network, call settings, data connection,
// audio rate, per-phone data and the remote-SIM client. Broadcasts nad::ConnectionEvent,
// sap::RsapClientEvent and bt::AudioEvent. Two wire names keep their spelling
// ("setAudioSapmlingRate", "disconenctRsapClient").
class NadAdapterInterface : public NadAdapterTypes {
public:
    static constexpr const char* interfaceName = "NadAdapterInterface";
    static constexpr const char* socketPath = proxies::kNadAdapterSocketPath;

    virtual void getSimState(tarn::armi::Completion<nad::SimState> done) = 0;
    virtual void getSimIdentification(tarn::armi::Completion<std::string> done) = 0;
    virtual void getCallingLineIdentification(
        tarn::armi::Completion<std::pair<nad::Status, CallingLineIdentification>> done) = 0;
    virtual void getNetworkProviderSelectionMode(
        tarn::armi::Completion<std::pair<nad::Status, NetworkProviderSelectionMode>> done) = 0;
    virtual void setCallingLineIdentification(const CallingLineIdentification& clir,
                                              tarn::armi::Completion<nad::Status> done) = 0;
    virtual void getCallWaitingToneActive(tarn::armi::Completion<nad::Status> done) = 0;
    virtual void setCallWaitingTone(bool enable, tarn::armi::Completion<nad::Status> done) = 0;
    virtual void getNetworkOperatingModes(
        tarn::armi::Completion<std::vector<NetworkOperatingModeExtended>> done) = 0;
    virtual void setNetworkOperatingModes(const std::vector<NetworkOperatingMode>& modes,
                                          tarn::armi::Completion<nad::Status> done) = 0;
    virtual void isDataConnectionPermitted(tarn::armi::Completion<bool> done) = 0;
    virtual void setDataConnectionPermission(bool permitted, tarn::armi::Completion<> done) = 0;
    virtual void isRoamingDataConnectionPermitted(
        tarn::armi::Completion<nad::RoamingPermissionStatus> done) = 0;
    virtual void setRoamingDataConnectionPermission(bool permitted, tarn::armi::Completion<> done) = 0;
    virtual void requestReenterSIMPin(tarn::armi::Completion<nad::Status> done) = 0;
    virtual void isNetworkRoamingPermitted(tarn::armi::Completion<nad::RoamingPermissionStatus> done) = 0;
    virtual void setNetworkRoamingPermission(bool permitted, tarn::armi::Completion<nad::Status> done) = 0;
    virtual void requestNetworkProviderList(
        tarn::armi::Completion<std::pair<nad::Status, std::vector<NetworkProvider>>> done) = 0;
    virtual void setNetworkProvider(const std::string& providerId,
                                    tarn::armi::Completion<nad::Status> done) = 0;
    virtual void setCallForwarding(const CallForwardingConfiguration& configuration,
                                   tarn::armi::Completion<nad::Status> done) = 0;
    virtual void getCallForwarding(
        CallForwardingType type,
        tarn::armi::Completion<std::pair<nad::Status, CallForwardingConfiguration>> done) = 0;
    virtual void connectInternet(tarn::armi::Completion<> done) = 0;
    virtual void disconnectInternet(tarn::armi::Completion<> done) = 0;
    virtual void getInternetConnectionStatus(tarn::armi::Completion<> done) = 0;
    virtual void enterSimPin(const std::string& pin, tarn::armi::Completion<bool> done) = 0;
    virtual void enterSimPuk(const std::string& puk, const std::string& newPin,
                             tarn::armi::Completion<bool> done) = 0;
    virtual void setBtAddressAsContactSource(const std::string& btAddress, bool enable,
                                             tarn::armi::Completion<bool> done) = 0;
    virtual void getBtAddressOfContactSource(tarn::armi::Completion<std::string> done) = 0;
    virtual void setAutomaticConnectionEstablishmentEnabled(bool enabled,
                                                            tarn::armi::Completion<nad::Status> done) = 0;
    virtual void isAutomaticConnectionEstablishmentEnabled(tarn::armi::Completion<bool> done) = 0;
    virtual void setInternetAccessPoint(const ProviderConnectionConfiguration& configuration,
                                        tarn::armi::Completion<nad::Status> done) = 0;
    virtual void getAudioSamplingRate(tarn::armi::Completion<SamplingRate> done) = 0;
    virtual void setAudioSapmlingRate(SamplingRate rate, tarn::armi::Completion<nad::Status> done) = 0;
    virtual void setDeviceSetting(const std::string& btAddress, rdp::DeviceSetting setting, int value,
                                  tarn::armi::Completion<util::Status> done) = 0;
    virtual void getDeviceSetting(
        const std::string& btAddress, rdp::DeviceSetting setting,
        tarn::armi::Completion<std::tuple<std::string, rdp::DeviceSetting, int, util::Status>> done) = 0;
    virtual void deleteCallList(const std::string& btAddress, tarn::armi::Completion<util::Status> done) = 0;
    virtual void deleteSimData(const std::string& btAddress, tarn::armi::Completion<util::Status> done) = 0;
    virtual void setDeviceID(const std::string& deviceId, tarn::armi::Completion<> done) = 0;
    virtual void connectRsapClient(bool autoPinEntry, tarn::armi::Completion<util::Status> done) = 0;
    virtual void disconenctRsapClient(tarn::armi::Completion<util::Status> done) = 0;
    virtual void getRsapClientConnectionStatus(tarn::armi::Completion<sap::RsapClientConnStatus> done) = 0;
    virtual void getLocalSimPresence(tarn::armi::Completion<nad::SimPresence> done) = 0;
    virtual void isReadyForRsap(tarn::armi::Completion<bool> done) = 0;
    virtual void linkSimIdWithBtAddress(const std::string& btAddress, tarn::armi::Completion<bool> done) = 0;
    virtual void enableNotificationToHuService(bool enable) = 0;
    virtual ~NadAdapterInterface() = default;
};
