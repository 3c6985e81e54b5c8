#pragma once

#include "NadAdapterInterface.h"
#include "ServiceBase.h"

class NadAdapterServiceBase : public ServiceBase<NadAdapterInterface> {
public:
    explicit NadAdapterServiceBase(tarn::armi::Acceptor& acceptor) : ServiceBase(acceptor) {
        registerAll<NadAdapterServiceBase>();
    }

    template <class F>
    static void forEachMethod(F&& f) {
        f("getSimState", &NadAdapterInterface::getSimState);
        f("getSimIdentification", &NadAdapterInterface::getSimIdentification);
        f("getCallingLineIdentification", &NadAdapterInterface::getCallingLineIdentification);
        f("getNetworkProviderSelectionMode", &NadAdapterInterface::getNetworkProviderSelectionMode);
        f("setCallingLineIdentification", &NadAdapterInterface::setCallingLineIdentification);
        f("getCallWaitingToneActive", &NadAdapterInterface::getCallWaitingToneActive);
        f("setCallWaitingTone", &NadAdapterInterface::setCallWaitingTone);
        f("getNetworkOperatingModes", &NadAdapterInterface::getNetworkOperatingModes);
        f("setNetworkOperatingModes", &NadAdapterInterface::setNetworkOperatingModes);
        f("isDataConnectionPermitted", &NadAdapterInterface::isDataConnectionPermitted);
        f("setDataConnectionPermission", &NadAdapterInterface::setDataConnectionPermission);
        f("isRoamingDataConnectionPermitted", &NadAdapterInterface::isRoamingDataConnectionPermitted);
        f("setRoamingDataConnectionPermission", &NadAdapterInterface::setRoamingDataConnectionPermission);
        f("requestReenterSIMPin", &NadAdapterInterface::requestReenterSIMPin);
        f("isNetworkRoamingPermitted", &NadAdapterInterface::isNetworkRoamingPermitted);
        f("setNetworkRoamingPermission", &NadAdapterInterface::setNetworkRoamingPermission);
        f("requestNetworkProviderList", &NadAdapterInterface::requestNetworkProviderList);
        f("setNetworkProvider", &NadAdapterInterface::setNetworkProvider);
        f("setCallForwarding", &NadAdapterInterface::setCallForwarding);
        f("getCallForwarding", &NadAdapterInterface::getCallForwarding);
        f("connectInternet", &NadAdapterInterface::connectInternet);
        f("disconnectInternet", &NadAdapterInterface::disconnectInternet);
        f("getInternetConnectionStatus", &NadAdapterInterface::getInternetConnectionStatus);
        f("enterSimPin", &NadAdapterInterface::enterSimPin);
        f("enterSimPuk", &NadAdapterInterface::enterSimPuk);
        f("setBtAddressAsContactSource", &NadAdapterInterface::setBtAddressAsContactSource);
        f("getBtAddressOfContactSource", &NadAdapterInterface::getBtAddressOfContactSource);
        f("setAutomaticConnectionEstablishmentEnabled",
          &NadAdapterInterface::setAutomaticConnectionEstablishmentEnabled);
        f("isAutomaticConnectionEstablishmentEnabled",
          &NadAdapterInterface::isAutomaticConnectionEstablishmentEnabled);
        f("setInternetAccessPoint", &NadAdapterInterface::setInternetAccessPoint);
        f("getAudioSamplingRate", &NadAdapterInterface::getAudioSamplingRate);
        f("setAudioSapmlingRate", &NadAdapterInterface::setAudioSapmlingRate);
        f("setDeviceSetting", &NadAdapterInterface::setDeviceSetting);
        f("getDeviceSetting", &NadAdapterInterface::getDeviceSetting);
        f("deleteCallList", &NadAdapterInterface::deleteCallList);
        f("deleteSimData", &NadAdapterInterface::deleteSimData);
        f("setDeviceID", &NadAdapterInterface::setDeviceID);
        f("connectRsapClient", &NadAdapterInterface::connectRsapClient);
        f("disconenctRsapClient", &NadAdapterInterface::disconenctRsapClient);
        f("getRsapClientConnectionStatus", &NadAdapterInterface::getRsapClientConnectionStatus);
        f("getLocalSimPresence", &NadAdapterInterface::getLocalSimPresence);
        f("isReadyForRsap", &NadAdapterInterface::isReadyForRsap);
        f("linkSimIdWithBtAddress", &NadAdapterInterface::linkSimIdWithBtAddress);
        f("enableNotificationToHuService", &NadAdapterInterface::enableNotificationToHuService);
    }
};
