#pragma once

#include "NadAdapterInterface.h"
#include "ProxyHelper.h"

// Up to eight calls of a method outstanding.
class NadAdapterProxy : public ProxyHelper<NadAdapterInterface, 8> {
public:
    using ProxyHelper::ProxyHelper;

    void getSimState(tarn::armi::Completion<nad::SimState> done) override {
        sendMethodCall("getSimState", std::move(done));
    }
    void getSimIdentification(tarn::armi::Completion<std::string> done) override {
        sendMethodCall("getSimIdentification", std::move(done));
    }
    void getCallingLineIdentification(
        tarn::armi::Completion<std::pair<nad::Status, CallingLineIdentification>> done) override {
        sendMethodCall("getCallingLineIdentification", std::move(done));
    }
    void getNetworkProviderSelectionMode(
        tarn::armi::Completion<std::pair<nad::Status, NetworkProviderSelectionMode>> done) override {
        sendMethodCall("getNetworkProviderSelectionMode", std::move(done));
    }
    void setCallingLineIdentification(const CallingLineIdentification& clir,
                                      tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setCallingLineIdentification", std::move(done), clir);
    }
    void getCallWaitingToneActive(tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("getCallWaitingToneActive", std::move(done));
    }
    void setCallWaitingTone(bool enable, tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setCallWaitingTone", std::move(done), enable);
    }
    void getNetworkOperatingModes(
        tarn::armi::Completion<std::vector<NetworkOperatingModeExtended>> done) override {
        sendMethodCall("getNetworkOperatingModes", std::move(done));
    }
    void setNetworkOperatingModes(const std::vector<NetworkOperatingMode>& modes,
                                  tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setNetworkOperatingModes", std::move(done), modes);
    }
    void isDataConnectionPermitted(tarn::armi::Completion<bool> done) override {
        sendMethodCall("isDataConnectionPermitted", std::move(done));
    }
    void setDataConnectionPermission(bool permitted, tarn::armi::Completion<> done) override {
        sendMethodCall("setDataConnectionPermission", std::move(done), permitted);
    }
    void isRoamingDataConnectionPermitted(
        tarn::armi::Completion<nad::RoamingPermissionStatus> done) override {
        sendMethodCall("isRoamingDataConnectionPermitted", std::move(done));
    }
    void setRoamingDataConnectionPermission(bool permitted, tarn::armi::Completion<> done) override {
        sendMethodCall("setRoamingDataConnectionPermission", std::move(done), permitted);
    }
    void requestReenterSIMPin(tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("requestReenterSIMPin", std::move(done));
    }
    void isNetworkRoamingPermitted(tarn::armi::Completion<nad::RoamingPermissionStatus> done) override {
        sendMethodCall("isNetworkRoamingPermitted", std::move(done));
    }
    void setNetworkRoamingPermission(bool permitted, tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setNetworkRoamingPermission", std::move(done), permitted);
    }
    void requestNetworkProviderList(
        tarn::armi::Completion<std::pair<nad::Status, std::vector<NetworkProvider>>> done) override {
        sendMethodCall("requestNetworkProviderList", std::move(done));
    }
    void setNetworkProvider(const std::string& providerId,
                            tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setNetworkProvider", std::move(done), providerId);
    }
    void setCallForwarding(const CallForwardingConfiguration& configuration,
                           tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setCallForwarding", std::move(done), configuration);
    }
    void getCallForwarding(
        CallForwardingType type,
        tarn::armi::Completion<std::pair<nad::Status, CallForwardingConfiguration>> done) override {
        sendMethodCall("getCallForwarding", std::move(done), type);
    }
    void connectInternet(tarn::armi::Completion<> done) override {
        sendMethodCall("connectInternet", std::move(done));
    }
    void disconnectInternet(tarn::armi::Completion<> done) override {
        sendMethodCall("disconnectInternet", std::move(done));
    }
    void getInternetConnectionStatus(tarn::armi::Completion<> done) override {
        sendMethodCall("getInternetConnectionStatus", std::move(done));
    }
    void enterSimPin(const std::string& pin, tarn::armi::Completion<bool> done) override {
        sendMethodCall("enterSimPin", std::move(done), pin);
    }
    void enterSimPuk(const std::string& puk, const std::string& newPin,
                     tarn::armi::Completion<bool> done) override {
        sendMethodCall("enterSimPuk", std::move(done), puk, newPin);
    }
    void setBtAddressAsContactSource(const std::string& btAddress, bool enable,
                                     tarn::armi::Completion<bool> done) override {
        sendMethodCall("setBtAddressAsContactSource", std::move(done), btAddress, enable);
    }
    void getBtAddressOfContactSource(tarn::armi::Completion<std::string> done) override {
        sendMethodCall("getBtAddressOfContactSource", std::move(done));
    }
    void setAutomaticConnectionEstablishmentEnabled(bool enabled,
                                                    tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setAutomaticConnectionEstablishmentEnabled", std::move(done), enabled);
    }
    void isAutomaticConnectionEstablishmentEnabled(tarn::armi::Completion<bool> done) override {
        sendMethodCall("isAutomaticConnectionEstablishmentEnabled", std::move(done));
    }
    void setInternetAccessPoint(const ProviderConnectionConfiguration& configuration,
                                tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setInternetAccessPoint", std::move(done), configuration);
    }
    void getAudioSamplingRate(tarn::armi::Completion<SamplingRate> done) override {
        sendMethodCall("getAudioSamplingRate", std::move(done));
    }
    void setAudioSapmlingRate(SamplingRate rate, tarn::armi::Completion<nad::Status> done) override {
        sendMethodCall("setAudioSapmlingRate", std::move(done), rate);
    }
    void setDeviceSetting(const std::string& btAddress, rdp::DeviceSetting setting, int value,
                          tarn::armi::Completion<util::Status> done) override {
        sendMethodCall("setDeviceSetting", std::move(done), btAddress, setting, value);
    }
    void getDeviceSetting(
        const std::string& btAddress, rdp::DeviceSetting setting,
        tarn::armi::Completion<std::tuple<std::string, rdp::DeviceSetting, int, util::Status>> done)
        override {
        sendMethodCall("getDeviceSetting", std::move(done), btAddress, setting);
    }
    void deleteCallList(const std::string& btAddress, tarn::armi::Completion<util::Status> done) override {
        sendMethodCall("deleteCallList", std::move(done), btAddress);
    }
    void deleteSimData(const std::string& btAddress, tarn::armi::Completion<util::Status> done) override {
        sendMethodCall("deleteSimData", std::move(done), btAddress);
    }
    void setDeviceID(const std::string& deviceId, tarn::armi::Completion<> done) override {
        sendMethodCall("setDeviceID", std::move(done), deviceId);
    }
    void connectRsapClient(bool autoPinEntry, tarn::armi::Completion<util::Status> done) override {
        sendMethodCall("connectRsapClient", std::move(done), autoPinEntry);
    }
    void disconenctRsapClient(tarn::armi::Completion<util::Status> done) override {
        sendMethodCall("disconenctRsapClient", std::move(done));
    }
    void getRsapClientConnectionStatus(tarn::armi::Completion<sap::RsapClientConnStatus> done) override {
        sendMethodCall("getRsapClientConnectionStatus", std::move(done));
    }
    void getLocalSimPresence(tarn::armi::Completion<nad::SimPresence> done) override {
        sendMethodCall("getLocalSimPresence", std::move(done));
    }
    void isReadyForRsap(tarn::armi::Completion<bool> done) override {
        sendMethodCall("isReadyForRsap", std::move(done));
    }
    void linkSimIdWithBtAddress(const std::string& btAddress, tarn::armi::Completion<bool> done) override {
        sendMethodCall("linkSimIdWithBtAddress", std::move(done), btAddress);
    }
    void enableNotificationToHuService(bool enable) override {
        sendMethodCall("enableNotificationToHuService", ClosureOneWay(), enable);
    }
};
