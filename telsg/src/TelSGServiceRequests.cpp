// The telephone service's requests that this build does not serve yet: each is answered at
// once as an unknown method, so no caller waits for an answer that never comes.
#include "quorlane/RpcServiceProcessor.h"
#include "telsg/gen/TelSGServiceParameters.h"
#include "telsg/src/TelSGServiceImpl.h"

namespace P = communication::telephoneSG::TelSGServiceParameters;

namespace {

template <class Args>
void unknownMethod(const quorlane::RpcDeferredResponse& response) {
    quorlane::RpcServiceProcessor::sendUnknownMethodException(response.serviceId, Args::kFunctionId,
                                                              response.sequenceId, response.transport);
}

}  // namespace

void TelSGServiceImpl::getCallingLineIdentification(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::getCallingLineIdentification_args>(response);
}

void TelSGServiceImpl::setCallingLineidentification(
    const communication::telephoneSG::CallingLineIdentificationType::type&, int16_t, const Deferred& response,
    const Context&) {
    unknownMethod<P::setCallingLineidentification_args>(response);
}

void TelSGServiceImpl::isCallWaiting(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::isCallWaiting_args>(response);
}

void TelSGServiceImpl::setCallWaiting(bool, int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::setCallWaiting_args>(response);
}

void TelSGServiceImpl::getNetworkOperatingModes(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::getNetworkOperatingModes_args>(response);
}

void TelSGServiceImpl::setNetworkOperatingModes(
    const communication::telephoneSG::NetworkOperatingModeType::type&, int16_t, const Deferred& response,
    const Context&) {
    unknownMethod<P::setNetworkOperatingModes_args>(response);
}

void TelSGServiceImpl::isDataConnectionPermitted(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::isDataConnectionPermitted_args>(response);
}

void TelSGServiceImpl::setDataConnectionPermission(bool, int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::setDataConnectionPermission_args>(response);
}

void TelSGServiceImpl::isRoamingDataConnectionPermitted(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::isRoamingDataConnectionPermitted_args>(response);
}

void TelSGServiceImpl::setRoamingDataConnectionPermission(bool, int16_t, const Deferred& response,
                                                          const Context&) {
    unknownMethod<P::setRoamingDataConnectionPermission_args>(response);
}

void TelSGServiceImpl::requestReenterSIMPin(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::requestReenterSIMPin_args>(response);
}

void TelSGServiceImpl::isNetworkRoamingPermitted(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::isNetworkRoamingPermitted_args>(response);
}

void TelSGServiceImpl::setNetworkRoamingPermission(bool, int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::setNetworkRoamingPermission_args>(response);
}

void TelSGServiceImpl::requestNetworkProviderList(int8_t, int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::requestNetworkProviderList_args>(response);
}

void TelSGServiceImpl::setNetworkProvider(const std::string&, int16_t, const Deferred& response,
                                          const Context&) {
    unknownMethod<P::setNetworkProvider_args>(response);
}

void TelSGServiceImpl::isPrivacyMode(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::isPrivacyMode_args>(response);
}

void TelSGServiceImpl::setPrivacyMode(bool, int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::setPrivacyMode_args>(response);
}

void TelSGServiceImpl::setCallForwarding(const communication::telephoneSG::CallForwardingConfiguration&,
                                         int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::setCallForwarding_args>(response);
}

void TelSGServiceImpl::getCallForwarding(const communication::telephoneSG::CallForwardingType::type&,
                                         const Deferred& response, const Context&) {
    unknownMethod<P::getCallForwarding_args>(response);
}

void TelSGServiceImpl::requestUserDataReset(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::requestUserDataReset_args>(response);
}

void TelSGServiceImpl::triggerWritingLogFile(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::triggerWritingLogFile_args>(response);
}

void TelSGServiceImpl::setAutomaticConnectionEstablishmentEnabled(bool, int16_t, const Deferred& response,
                                                                  const Context&) {
    unknownMethod<P::setAutomaticConnectionEstablishmentEnabled_args>(response);
}

void TelSGServiceImpl::isAutomaticConnectionEstablishmentEnabled(int16_t, const Deferred& response,
                                                                 const Context&) {
    unknownMethod<P::isAutomaticConnectionEstablishmentEnabled_args>(response);
}

void TelSGServiceImpl::setInternetAccessPoint(const communication::connectivity::InternetAccessPoint&,
                                              int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::setInternetAccessPoint_args>(response);
}

void TelSGServiceImpl::requestRemoveInternetAccessPoint(
    const communication::connectivity::InternetAccessPoint&, int16_t, const Deferred& response,
    const Context&) {
    unknownMethod<P::requestRemoveInternetAccessPoint_args>(response);
}

void TelSGServiceImpl::isOfflineMode(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::isOfflineMode_args>(response);
}

void TelSGServiceImpl::setAutomaticNetworkProviderSelection(int16_t, const Deferred& response,
                                                            const Context&) {
    unknownMethod<P::setAutomaticNetworkProviderSelection_args>(response);
}

void TelSGServiceImpl::isVoLTEAvailable(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::isVoLTEAvailable_args>(response);
}

void TelSGServiceImpl::setVoLTE(bool, int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::setVoLTE_args>(response);
}

void TelSGServiceImpl::isVoLTE(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::isVoLTE_args>(response);
}

void TelSGServiceImpl::getNetworkProviderSelectionMode(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::getNetworkProviderSelectionMode_args>(response);
}

void TelSGServiceImpl::getNetworkOperationProcessStatus(int16_t, const Deferred& response, const Context&) {
    unknownMethod<P::getNetworkOperationProcessStatus_args>(response);
}
