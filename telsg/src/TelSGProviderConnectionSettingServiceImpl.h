/*
 * Lets head unit clients read, create and change provider connection settings, and lets
 * TelSGServiceImpl look up the predefined settings of a network by its mcc and mnc. Requests wait
 * in m_queue and are answered through their deferred response, so a handler may return well before
 * its answer goes out. The single-value setters each come down to one key and one text for setter,
 * and setStringSetting carries the result back through callbacks. New manual settings take their
 * number from assignNewSettingIdForAction.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxies/ConfigurationProxy.h"
#include "proxies/NadAdapterProxy.h"
#include "telsg/gen/TelSGProviderConnectionSettingServiceServer.h"
#include "telsg/src/RpcTransactionQueue.h"

// The TelSG provider-connection-setting service (service id 1): predefined provider data and
// the head unit's manual connection settings, read from and written to the configuration
// service on every request, one request at a time. It deletes nothing.
class TelSGProviderConnectionSettingServiceImpl
    : public communication::telephoneSG::TelSGProviderConnectionSettingServiceProcessor {
public:
    using Processor = communication::telephoneSG::TelSGProviderConnectionSettingServiceProcessor;
    using Setting = communication::telephoneSG::TelSGProviderConnectionSetting;
    using NetworkSettings = std::vector<communication::connectivity::ProviderConnectionSetting>;

    TelSGProviderConnectionSettingServiceImpl(const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
                                              const std::shared_ptr<ConfigurationProxy>& configuration,
                                              const std::shared_ptr<NadAdapterProxy>& nadAdapter);

    // The response can be copied into a callback and answered after the method has returned. Each
    // request needs exactly one answer, on its failing paths too; the requests that
    // dropTransactions discards are the exception.
    void subscribe(int16_t clientID, const quorlane::RpcDeferredResponse& response,
                   const quorlane::RpcCallContext& context) override;
    void unsubscribe(int16_t clientID, const quorlane::RpcDeferredResponse& response,
                     const quorlane::RpcCallContext& context) override;
    void getProviderConnectionSettingsList(int32_t provider, int16_t clientID,
                                           const quorlane::RpcDeferredResponse& response,
                                           const quorlane::RpcCallContext& context) override;
    void getProviderConnectionSetting(int32_t settingID, int16_t clientID,
                                      const quorlane::RpcDeferredResponse& response,
                                      const quorlane::RpcCallContext& context) override;
    // No id comes in, so the new setting depends on assignNewSettingIdForAction. The action passed
    // to it has to check for -1, since that value means no manual id was free and must not be used
    // as a key.
    void createEmptyManualProviderConnectionSetting(int16_t clientID,
                                                    const quorlane::RpcDeferredResponse& response,
                                                    const quorlane::RpcCallContext& context) override;
    void createManualProviderConnectionSetting(int32_t settingID, int16_t clientID,
                                               const quorlane::RpcDeferredResponse& response,
                                               const quorlane::RpcCallContext& context) override;
    // The enum has to become text before it reaches setter, which takes only string values.
    // Reading the setting back must use the same spelling.
    void setPhoneSystem(int32_t settingsID,
                        const communication::telephoneSG::TelSGPhoneSystem::type& phoneSystem,
                        int16_t clientID, const quorlane::RpcDeferredResponse& response,
                        const quorlane::RpcCallContext& context) override;
    // Like the other single-value setters, this one has three possible answers, matching the three
    // responders that setter takes: the plain reply, InvalidValueException and
    // OperationNotSupported.
    void setProviderName(int32_t settingsID, const std::string& providerName, int16_t clientID,
                         const quorlane::RpcDeferredResponse& response,
                         const quorlane::RpcCallContext& context) override;
    void setAccessPointName(int32_t settingsID, const std::string& accessPointName, int16_t clientID,
                            const quorlane::RpcDeferredResponse& response,
                            const quorlane::RpcCallContext& context) override;
    void setDialString(int32_t settingsID, const std::string& dialString, int16_t clientID,
                       const quorlane::RpcDeferredResponse& response,
                       const quorlane::RpcCallContext& context) override;
    void setPDPType(int32_t settingsID, const communication::telephoneSG::TelSGPDPType::type& pdpType,
                    int16_t clientID, const quorlane::RpcDeferredResponse& response,
                    const quorlane::RpcCallContext& context) override;
    void setUserID(int32_t settingsID, const std::string& userID, int16_t clientID,
                   const quorlane::RpcDeferredResponse& response,
                   const quorlane::RpcCallContext& context) override;
    // The value and the text for display travel separately through setter as text and shownText. A
    // secret such as this one must be masked in shownText, while text carries the real value.
    void setPassword(int32_t settingsID, const std::string& password, int16_t clientID,
                     const quorlane::RpcDeferredResponse& response,
                     const quorlane::RpcCallContext& context) override;
    // A flag is stored as text as well, so writing and reading have to agree on one spelling for
    // true and false.
    void setAutoDNSStatus(int32_t settingsID, bool isActivated, int16_t clientID,
                          const quorlane::RpcDeferredResponse& response,
                          const quorlane::RpcCallContext& context) override;
    void setPrimaryDNSServerAddress(int32_t settingsID, const std::string& address, int16_t clientID,
                                    const quorlane::RpcDeferredResponse& response,
                                    const quorlane::RpcCallContext& context) override;
    void setSecondaryDNSServerAddress(int32_t settingsID, const std::string& address, int16_t clientID,
                                      const quorlane::RpcDeferredResponse& response,
                                      const quorlane::RpcCallContext& context) override;
    // A client narrows its choice in steps: this list needs no input, getProviderList takes a
    // country id, and getProviderConnectionSettingsList takes a provider number.
    void getProviderCountryList(int16_t clientID, const quorlane::RpcDeferredResponse& response,
                                const quorlane::RpcCallContext& context) override;
    void getProviderList(const std::string& countryID, int16_t clientID,
                         const quorlane::RpcDeferredResponse& response,
                         const quorlane::RpcCallContext& context) override;
    // Carries a whole setting in one request, where the setters above change one key each and take
    // a turn in the queue for every call.
    void setProviderConnectionSetting(int32_t settingID, const Setting& newSettings, int16_t clientID,
                                      const quorlane::RpcDeferredResponse& response,
                                      const quorlane::RpcCallContext& context) override;

    // At shutdown, on the loop: the running and waiting requests are dropped unanswered.
    void dropTransactions() { m_queue.dropTransactions(); }

    // The predefined settings of a home network; done is called once, after the transaction
    // closed, unless the configuration service cannot be reached.
    void findConnectionSettingsForNetwork(uint16_t mcc, uint16_t mnc,
                                          std::function<void(const NetworkSettings&)> done);

private:
    using Deferred = quorlane::RpcDeferredResponse;
    using NotSupportedResponder = void (Processor::*)(Deferred, const exceptions::OperationNotSupported&);
    using InvalidResponder = void (Processor::*)(Deferred, const exceptions::InvalidValueException&);
    using VoidResponder = void (Processor::*)(Deferred);

    // Queues start under the request's name; a refusal answers "OPERATION PENDING".
    void enqueue(int16_t clientID, const std::string& name, const Deferred& response,
                 NotSupportedResponder refuse, telsg::RpcTransactionQueue<Processor>::Fail fail,
                 std::function<void()> start);
    // Answers nothing itself. It returns the handler that the queue keeps with the transaction and
    // calls if the transaction fails, so the response and the name have to be held by value until
    // then.
    telsg::RpcTransactionQueue<Processor>::Fail internalError(NotSupportedResponder responder,
                                                              const Deferred& response,
                                                              const std::string& name);
    // One text key of a manual setting, with the setters' event and answers.
    void setter(int32_t settingsID, const std::string& key, const std::string& text,
                const std::string& shownText, int16_t clientID, const Deferred& response,
                const std::string& name, VoidResponder ok, InvalidResponder invalid,
                NotSupportedResponder refuse);
    // Knows neither client nor response: the outcome goes to onSuccess with a Setting or to
    // onError with the exception. That keeps the write separate from the way a request is
    // answered, which is the part setter adds.
    void setStringSetting(int32_t settingID, const std::string& key, const std::string& text,
                          const std::string& shownText, std::function<void(const Setting&)> onSuccess,
                          std::function<void(const exceptions::InvalidValueException&)> onError);
    // Passes the next free manual id, or -1, to action.
    void assignNewSettingIdForAction(std::function<void(int32_t)> action);

    // Shared ownership keeps both proxies alive for as long as this object, so a transaction that
    // finishes late can still use them.
    std::shared_ptr<ConfigurationProxy> m_configuration;
    std::shared_ptr<NadAdapterProxy> m_nadAdapter;
    // One queue serves all requests, because finding a free id and writing the new setting are
    // separate steps: with two requests running at once, both could pick the same id. It is
    // declared last and therefore destroyed first, while the proxies its callbacks use still
    // exist.
    telsg::RpcTransactionQueue<Processor> m_queue;
};
