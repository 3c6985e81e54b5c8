#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "debug/OSW_debug.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/NadEvents.h"
#include "proxies/WlanConfProxy.h"
#include "telsg/gen/TelSGServiceServer.h"
#include "telsg/src/LogWriteTrigger.h"
#include "telsg/src/MobileDataCounter.h"
#include "telsg/src/PermissionOrder.h"
#include "telsg/src/RetryTimer.h"
#include "telsg/src/RpcTransactionQueue.h"
#include "util/event/Event.h"

class TelSGProviderConnectionSettingServiceImpl;

// The automatic internet connection's switches, from the variant coding and the thr.* keys.
struct InternetAutoConnectParams {
    bool codingAutoConnectFeatureEnabled = false;
    bool codingAutoConnectDefaultEnabled = false;
    bool automaticConnectionEstablishmentEnabled = false;
    std::string devApnName;
};

// The TelSG telephone service (service id 0): the unit's telephony state as the modem service
// reports it, turned into TelSG events; the head-unit TCP server follows the WLAN; the automatic
// and the WCC-requested internet connection; the data volume of the modem's data interface.
class TelSGServiceImpl : public communication::telephoneSG::TelSGServiceProcessor {
public:
    using Processor = communication::telephoneSG::TelSGServiceProcessor;
    using Deferred = quorlane::RpcDeferredResponse;
    using Context = quorlane::RpcCallContext;

    TelSGServiceImpl(const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
                     const std::shared_ptr<NadAdapterProxy>& nadAdapterProxy,
                     const std::shared_ptr<HuAdapterProxy>& huAdapterProxy,
                     const std::shared_ptr<DiagnosticProxy>& diagnosticProxy,
                     const std::shared_ptr<WlanConfProxy>& wlanConfProxy, bool& connectionUserRequest);
    ~TelSGServiceImpl() override;
    TelSGServiceImpl(const TelSGServiceImpl&) = delete;
    TelSGServiceImpl& operator=(const TelSGServiceImpl&) = delete;

    void setAutoIapConnectionParams(InternetAutoConnectParams params);
    // At shutdown, on the loop: the queues' transactions are dropped unanswered, the timers stopped.
    void dropTransactions();
    void setProviderConnectionSettingService(
        std::shared_ptr<TelSGProviderConnectionSettingServiceImpl> service) {
        m_providerConnectionSettingService = std::move(service);
    }
    bool getOfflineMode() const { return m_offlineMode; }
    bool getRequestNetworkProviderListOperationProgress() const {
        return m_requestNetworkProviderListOperationProgress;
    }
    // The effective permission forbids a link (one up or being made is to be taken down).
    bool linkForbidden() const;

    // Inputs of the inter-process services (reached through the listeners).
    void onNadEvent(const util::Event& event);
    void onHuServiceEvent(const util::Event& event);
    void onWlanServiceEvent(WlanConfInterface::Event code);

    // What became of a WCC connect that never reached the modem, as the connection status to tell
    // the peer: 9 (internet not available) refused when it was to start or failed at the modem
    // link, 4 (no carrier) cancelled by a disconnect. Only the newest connect of the peer waits to
    // be told (the peer has one request at a time): one before it is dropped untold.
    using ConnectOutcome = std::function<void(uint8_t status)>;

    // The WCC peer's requests.
    void internetGatewayRequestConnect(ConnectOutcome told = nullptr);
    void internetGatewayRequestDisconnect();
    void internetGatewayGetInternetConnectionStatus();

    // The automatic-connection check (every 5 s once a SIM was identified).
    void autoconnectInternet();
    // The one-second data-volume cycle.
    void readDataVolumeCounter();
    static std::pair<double, communication::connectivity::DataUnit::type> convertDataVolumeCounter(
        double bytes);
    static communication::connectivity::ProviderConnectionSetting getConnectionSettings(
        const nad::ConnectionEvent& event);

    void subscribe(int16_t clientID, const Deferred& response, const Context& context) override;
    void unsubscribe(int16_t clientID, const Deferred& response, const Context& context) override;
    void setOfflineMode(bool isActive, int16_t clientID, const Deferred& response,
                        const Context& context) override;

    // The telephone settings, permissions, provider selection and access point requests.
    void getCallingLineIdentification(int16_t, const Deferred&, const Context&) override;
    void setCallingLineidentification(const communication::telephoneSG::CallingLineIdentificationType::type&,
                                      int16_t, const Deferred&, const Context&) override;
    void isCallWaiting(int16_t, const Deferred&, const Context&) override;
    void setCallWaiting(bool, int16_t, const Deferred&, const Context&) override;
    void getNetworkOperatingModes(int16_t, const Deferred&, const Context&) override;
    void setNetworkOperatingModes(const communication::telephoneSG::NetworkOperatingModeType::type&, int16_t,
                                  const Deferred&, const Context&) override;
    void isDataConnectionPermitted(int16_t, const Deferred&, const Context&) override;
    void setDataConnectionPermission(bool, int16_t, const Deferred&, const Context&) override;
    void isRoamingDataConnectionPermitted(int16_t, const Deferred&, const Context&) override;
    void setRoamingDataConnectionPermission(bool, int16_t, const Deferred&, const Context&) override;
    void requestReenterSIMPin(int16_t, const Deferred&, const Context&) override;
    void isNetworkRoamingPermitted(int16_t, const Deferred&, const Context&) override;
    void setNetworkRoamingPermission(bool, int16_t, const Deferred&, const Context&) override;
    void requestNetworkProviderList(int8_t, int16_t, const Deferred&, const Context&) override;
    void setNetworkProvider(const std::string&, int16_t, const Deferred&, const Context&) override;
    void isPrivacyMode(int16_t, const Deferred&, const Context&) override;
    void setPrivacyMode(bool, int16_t, const Deferred&, const Context&) override;
    void setCallForwarding(const communication::telephoneSG::CallForwardingConfiguration&, int16_t,
                           const Deferred&, const Context&) override;
    void getCallForwarding(const communication::telephoneSG::CallForwardingType::type&, const Deferred&,
                           const Context&) override;
    void requestUserDataReset(int16_t, const Deferred&, const Context&) override;
    void triggerWritingLogFile(int16_t, const Deferred&, const Context&) override;
    void setAutomaticConnectionEstablishmentEnabled(bool, int16_t, const Deferred&, const Context&) override;
    void isAutomaticConnectionEstablishmentEnabled(int16_t, const Deferred&, const Context&) override;
    void setInternetAccessPoint(const communication::connectivity::InternetAccessPoint&, int16_t,
                                const Deferred&, const Context&) override;
    void requestRemoveInternetAccessPoint(const communication::connectivity::InternetAccessPoint&, int16_t,
                                          const Deferred&, const Context&) override;
    void isOfflineMode(int16_t, const Deferred&, const Context&) override;
    void setAutomaticNetworkProviderSelection(int16_t, const Deferred&, const Context&) override;
    void isVoLTEAvailable(int16_t, const Deferred&, const Context&) override;
    void setVoLTE(bool, int16_t, const Deferred&, const Context&) override;
    void isVoLTE(int16_t, const Deferred&, const Context&) override;
    void getNetworkProviderSelectionMode(int16_t, const Deferred&, const Context&) override;
    void getNetworkOperationProcessStatus(int16_t, const Deferred&, const Context&) override;

private:
    using Queue = telsg::RpcTransactionQueue<Processor>;
    using RoamingPermission = communication::telephoneSG::RoamingPermissionStatus;
    using Timer = boost::asio::steady_timer;

    class NadAdapterListener : public tarn::armi::Proxy<NadAdapterInterface, 8u>::ServiceListener {
    public:
        explicit NadAdapterListener(TelSGServiceImpl& owner) : m_owner(owner) {}
        void onServiceEvent(const util::Event& event) override { m_owner.onNadEvent(event); }

    private:
        TelSGServiceImpl& m_owner;
    };
    class HuAdapterListener : public tarn::armi::Proxy<HuAdapterInterface, 1u>::ServiceListener {
    public:
        explicit HuAdapterListener(TelSGServiceImpl& owner) : m_owner(owner) {}
        void onServiceEvent(const util::Event& event) override { m_owner.onHuServiceEvent(event); }

    private:
        TelSGServiceImpl& m_owner;
    };
    class WlanAdapterListener : public tarn::armi::Proxy<WlanConfInterface, 1u>::ServiceListener {
    public:
        explicit WlanAdapterListener(TelSGServiceImpl& owner) : m_owner(owner) {}
        void onServiceEvent(const WlanConfInterface::Event& code) override {
            m_owner.onWlanServiceEvent(code);
        }

    private:
        TelSGServiceImpl& m_owner;
    };

    using NotSupported = void (Processor::*)(Deferred, const exceptions::OperationNotSupported&);
    using Invalid = void (Processor::*)(Deferred, const exceptions::InvalidValueException&);
    using VoidAnswer = void (Processor::*)(Deferred);
    using ProcessStatus = communication::telephoneSG::TelSGProcessStatus::type;
    using ProcessResult = communication::telephoneSG::TelSGProcessResult::type;
    using ProcessField = ProcessStatus communication::telephoneSG::NetworkOperationsProcessStatus::*;
    using ProcessFieldSet = bool communication::telephoneSG::NetworkOperationsProcessStatus::Isset::*;
    using StatusCall = std::function<void(tarn::armi::Completion<nad::Status>)>;

    // A request under the setting rule: its event, its process field (if any) and its answers.
    struct Setting {
        const char* method = "";
        const char* event = "";
        std::string valueText;
        std::function<void(ProcessStatus, ProcessResult)> send;
        ProcessField field = nullptr;
        ProcessFieldSet fieldSet = nullptr;
        Deferred response;
        VoidAnswer answer = nullptr;
        const char* refusalName = "";
        NotSupported notSupported = nullptr;  // set: refusal and link failure answer OperationNotSupported
        Invalid invalid = nullptr;            // set: status 3 answers InvalidValueException
        bool logResult = true;
        // A forbid: a full queue does not refuse it, it passes as the service's own transaction.
        bool forbids = false;
        std::function<void()> accepted;   // when the queue takes it; a refused setting changes nothing
        std::function<void()> completed;  // after the answer of a completion without link failure
        // After its answer, whatever it was: true when the modem took it.
        std::function<void(bool)> settled;
        int16_t clientID = 0;
        // Forbids merged into this one while it waited: each gets this one's outcome. As in the
        // queue, one a client and at most the queue's bound.
        std::vector<std::shared_ptr<Setting>> riders;
        bool carries(int16_t client) const;
    };
    // The client id of the service's own forbids, also those it sends again by itself.
    static constexpr int16_t kOwnForbid = -1;

    // A completion of queue's running transaction; does nothing once the service has stopped.
    template <class F>
    auto completion(Queue& queue, F body) {
        std::weak_ptr<char> alive = m_alive;
        return queue.guard([alive, body = std::move(body)](auto&&... args) mutable {
            if (!alive.expired()) {
                body(std::forward<decltype(args)>(args)...);
            }
        });
    }
    // Logs the link failure and throws it: the queue's failure answer closes the transaction.
    [[noreturn]] static void linkFailed(const tarn::armi::ErrorCode& ec);
    static void logRefused(const std::string& name);
    void refusePending(NotSupported responder, const Deferred& response, const std::string& name);
    Queue::Fail internalError(Queue& queue, NotSupported responder, const Deferred& response,
                              const char* method);
    // Status rule: statuses 4 to 7 answer their OperationNotSupported; true when it answered.
    bool respondExc(NotSupported responder, const Deferred& response, nad::Status status, const char* method);
    void answerVoid(Queue& queue, NotSupported refuse, VoidAnswer answer, const Deferred& response,
                    nad::Status status, const char* method);
    template <class V>
    void answerValue(Queue& queue, NotSupported refuse, void (Processor::*answer)(Deferred, V),
                     const Deferred& response, nad::Status status, const char* method, std::decay_t<V> value,
                     const std::string& valueText) {
        if (!respondExc(refuse, response, status, method)) {
            OSW_debugOut(0, "TelSGServiceImpl::%s - %s( %s )", method,
                         ("respondTo_" + std::string(method)).c_str(), valueText.c_str());
            (this->*answer)(response, value);
        }
        queue.closeTransaction();
    }
    // A request answered after one call of a peer service: start runs when the queue opens the
    // transaction. With a refusal responder a busy queue and a failed link are answered
    // OperationNotSupported; without one they are only logged.
    void runQuery(Queue& queue, int16_t clientID, const char* method, NotSupported refuse,
                  const Deferred& response, Queue::Start start);
    void runSetting(Queue& queue, int16_t clientID, const std::shared_ptr<Setting>& setting, StatusCall call);
    void settingDone(Queue& queue, const Setting& setting, nad::Status status);
    // The end of a setting without link failure: its event, its answer, then what follows it.
    void settingAnswered(const Setting& setting, nad::Status status);
    void settingLinkFailed(const Setting& setting);
    // The permission rule (PermissionOrder): the effective permissions after every change.
    void recomputePermissions();
    // A forbid of the driver that the modem may not hold (its call failed, or the modem reported
    // otherwise) is sent to it again after the retry's pause, as the service's own transaction and
    // without a second answer to the head unit, until the modem holds it.
    void resendForbids();
    void resendForbid(PermissionOrder& order, telsg::RetryTimer& retry);
    void sendForbidAgain(PermissionOrder& order, telsg::RetryTimer& retry, const char* method,
                         void (NadAdapterProxy::*call)(bool, tarn::armi::Completion<>));
    // One check after every event that can change the permission or the link: a link that may be up
    // while the effective permission forbids it is taken down as the service's own transaction
    // (after a disconnect that did not take, when the retry's pause ends; a permission that allows
    // the link again ends the pause).
    void checkPermission();
    // Queues a disconnect: the rule's looks at the rule again when it starts (the forbid may have
    // been withdrawn meanwhile), one a peer asked for does not.
    void requestDisconnect(bool byRule);
    void startDisconnect();
    // The modem answered a disconnect, done or failed (done does not mean down): until the retry's
    // pause ends or a report shows the link down, no disconnect of the rule's own.
    void disconnectAnswered();
    // The retry's pause after a disconnect ended: the rule is checked again, also while the status
    // still says "disconnecting" (the report after the answer may never come).
    void disconnectAgain();
    // A while after a disconnect's answer: a status still "disconnecting" is asked of the modem.
    void checkDisconnecting();
    // Tells the WCC connect that waits for it what became of it.
    void tellWccConnect(uint8_t status);
    void setProcessStatus(ProcessField field, ProcessFieldSet fieldSet, ProcessStatus status);
    void endProviderSearch(int8_t requestHandle, int16_t clientID, const Deferred& response,
                           const std::vector<communication::telephoneSG::NetworkProvider>& list,
                           ProcessResult result, const char* how);
    void onProviderListWait(const boost::system::error_code& ec, int8_t requestHandle, int16_t clientID,
                            const Deferred& response);
    void onProviderList(
        const std::pair<nad::Status, std::vector<NadAdapterInterface::NetworkProvider>>& result,
        const tarn::armi::ErrorCode& ec, int8_t requestHandle, int16_t clientID, const Deferred& response);
    void sendAccessPointLines(const communication::connectivity::InternetAccessPoint& iap,
                              const char* format);
    // connected, connectedRoaming, connectedLowDataRate or connectedLimitedApn.
    bool isDataConnectionUp() const;
    void onInternetAccessPointChanged(const nad::ConnectionEvent& event);
    void onSimIdReady(const nad::ConnectionEvent& event);
    void onDataConnectionPermissionsReady(const nad::ConnectionEvent& event);
    void onPredefinedSettings(
        const std::vector<communication::connectivity::ProviderConnectionSetting>& found);
    void notifyAccessPoint(const communication::connectivity::InternetAccessPoint& iap, bool predefined,
                           int16_t clientID);
    void sendAccessPointState(const communication::connectivity::InternetAccessPoint& iap, bool predefined,
                              int16_t clientID);
    // Arms timer for seconds; action runs on expiry (not on cancellation).
    void arm(Timer& timer, int seconds, void (TelSGServiceImpl::*action)());
    // Calls the modem service; its answer closes the running transaction of queue.
    void callModem(Queue& queue, void (NadAdapterProxy::*call)(tarn::armi::Completion<>),
                   const char* doneText);
    // The start of a connect of the connection queue (wcc: the peer's, sent also while connected).
    void startConnect(bool wcc);
    bool isConnected() const;
    bool isRoaming() const { return m_internetAccessPoint.isRoaming; }
    // The access point or the connection is roaming.
    bool roamingNow() const;
    // Not offline, data permitted, and roaming data too while roaming.
    bool connectPermitted() const;
    // The connection is up or being made (reported so, or a connect at the modem).
    bool connectionUpOrComing() const;
    // Up, being made or being taken down.
    bool linkMayBeUp() const;

    bool& m_connectionUserRequest;
    std::shared_ptr<NadAdapterProxy> m_nadAdapterProxy;
    std::shared_ptr<HuAdapterProxy> m_huAdapterProxy;
    std::shared_ptr<DiagnosticProxy> m_diagnosticProxy;
    std::shared_ptr<WlanConfProxy> m_wlanConfProxy;
    std::shared_ptr<TelSGProviderConnectionSettingServiceImpl> m_providerConnectionSettingService;
    communication::connectivity::InternetAccessPoint m_internetAccessPoint;
    communication::connectivity::InternetAccessPoint m_predefinedInternetAccessPoint;
    bool m_codingAutoConnectFeatureEnabled = false;
    bool m_codingAutoConnectDefaultEnabled = false;
    bool m_automaticConnectionEstablishmentEnabled = false;
    std::string m_devApnName;
    bool m_internetAccessPointValid = false;
    uint8_t m_internetConnectionStatus = 0;
    bool m_roamingLink = false;  // the link was last reported up roaming
    Timer m_autoConnectTimer;
    Timer m_dataVolumeTimer;
    Timer m_providerListTimer;
    bool m_providerListWaitsForDisconnect = false;
    bool m_providerListDisconnectSeen = false;
    Queue m_networkOperationsQueue;
    Queue m_permissionsQueue;
    Queue m_internetConnectionQueue;
    Queue m_privacyModeQueue;
    std::shared_ptr<quorlane::RpcServiceBroker> m_broker;
    NadAdapterListener m_nadListener;
    WlanAdapterListener m_wlanListener;
    HuAdapterListener m_huListener;
    uint16_t m_networkMnc = 0;
    uint16_t m_networkMcc = 0;
    // The effective permissions (recomputePermissions).
    bool m_dataConnectionPermitted = false;
    communication::telephoneSG::RoamingPermissionStatus::type m_roamingDataConnectionPermission =
        communication::telephoneSG::RoamingPermissionStatus::UNKNOWN;
    PermissionOrder m_dataOrder;
    PermissionOrder m_roamingOrder;
    // The own forbid of each setter that waits in the permissions queue; later forbids ride on it.
    std::map<std::string, std::weak_ptr<Setting>> m_waitingForbid;
    bool m_connectAtModem = false;
    ConnectOutcome m_wccConnect;    // the WCC connect not yet started
    bool m_peerDisconnect = false;  // a waiting disconnect was asked for by a peer
    telsg::RetryTimer m_disconnectRetry;
    telsg::RetryTimer m_disconnectingCheck;  // its first pause, after each disconnect's answer
    telsg::RetryTimer m_dataForbidRetry;
    telsg::RetryTimer m_roamingForbidRetry;
    uint16_t m_homeMcc = 0;
    uint16_t m_homeMnc = 0;
    bool m_offlineMode = false;
    bool m_requestNetworkProviderListOperationProgress = false;
    std::vector<communication::telephoneSG::NetworkProvider> m_networkProviderList;
    MobileDataCounter m_mobileDataCounter;
    communication::connectivity::DataVolumeCounter m_dataVolumeCounter;
    std::string m_simIdentity;
    int m_internetAccessPointSource = 0;
    communication::telephoneSG::NetworkOperationsProcessStatus m_networkOperationsProcessStatus;
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);  // late handlers of the timers do nothing
    LogWriteTrigger m_logWriteTrigger;
};
