// The unit's side of RDP toward the head unit: its serial-port server ("Dev A"), the
// identification handshake, the unit's reports, and the events of the adapter services, the
// connection manager and the system-event bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/RdpDispatcher.h"
#include "hu/src/RdpParam.h"
#include "hu/src/ServiceProxyConnector.h"
#include "hu/src/ServiceProxyConnectorListener.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/PhoneAdapterProxy.h"
#include "tarn/armi/CallQueueFull.h"
#include "util/RequestScope.h"
#include "util/Timer.h"
#include "util/event/EventGroup.h"

class RdpCmdEvent;

class RdpDispatcherVexo55 : public RdpDispatcher,
                            private ConnectionManagerVexo55::Listener,
                            private ServiceProxyConnectorListener {
public:
    // The identification texts of the handshake.
    static constexpr const char* kHeadUnitIdentification = "Vexo55 Infotainment Head Unit QX";
    static constexpr const char* kUnitIdentification = "Vexo55 Accessory Phone Device TelSG Unit QXsys";
    enum RdpVersion : uint8_t { none = 0, v1_2 = 2, v2_0 = 3 };
    // Bits of the allowed connection modes.
    static constexpr uint8_t kPhoneBit = 1;
    static constexpr uint8_t kNadBit = 2;

    RdpDispatcherVexo55(tarn::armi::IoService& io, ConnectionManagerVexo55& connectionManager,
                        HfRouter& hfRouter, PbapRouter& pbapRouter, MapRouter& mapRouter,
                        DeviceSettingAgent& settingAgent, SystemEventNotifier& notifier,
                        VariantCoding& variantCoding, DiagnosticProxy& diagnostic);
    ~RdpDispatcherVexo55() override;
    RdpDispatcherVexo55(const RdpDispatcherVexo55&) = delete;
    RdpDispatcherVexo55& operator=(const RdpDispatcherVexo55&) = delete;
    static RdpDispatcherVexo55& get();

    bool activate(const std::string& acLocation, util::ConnectionMode mode, bool noPairingRestrictions,
                  bool sapReconnect) override;
    void deactivate() override;
    util::Status resetUserData(uint8_t mode) override;
    // Closes the head unit's serial-port link.
    virtual BtStatus disconnectHuDevice();

    // Whether the head unit passed the handshake on the current link.
    bool isRdpInitialized() const { return m_rdpInitialized; }
    uint8_t negotiatedVersion() const { return m_negotiatedVersion; }

protected:
    void onEvent(const util::Event& event) override;

private:
    // ConnectionManagerVexo55::Listener
    void onDeviceConnecting(const bt::BtAddress& address, bool isNad, bool aclConnected) override;
    void onDeviceConnected(util::Status status, bool complete, const bt::BtAddress& address,
                           const std::vector<bt::SdpServiceClass>& services, RdpParam::ConnType connType,
                           uint8_t errCode) override;
    void onDeviceDisconnected(util::Status status, const bt::BtAddress& address,
                              uint8_t aclDiscErrCode) override;
    void onAutoConnectDeactivated() override;
    // ServiceProxyConnectorListener
    void onServiceConnectionError(int id, const std::error_code& ec) override;
    void onServiceDisconnected(int id) override;
    void onServiceEvent(int id, const util::Event& event) override;

    void onLinkEvent(int id);
    void onLinkDown();
    void onLinkUp();
    void onCommand(const RdpCmdEvent& event);
    void onSystemEvent(const util::Event& event);
    void onNadServiceEvent(const util::Event& event);
    void onPhServiceEvent(const util::Event& event);
    void requestRemoteDevices();
    void post(std::function<void()> work);
    // Runs work for a command of the head unit; a service call refused for its full call queue
    // answers the command busy instead of ending the program.
    void unlessBusy(const std::function<void()>& work);
    // The completion of a request made for the head unit: it applies only within the link session
    // it was made in. One of the unit's own requests (ownReply) applies whatever the head unit does.
    template <class R>
    tarn::armi::Completion<R> reply(const char* function, std::function<void(const R&)> handler) {
        return completion<R>(m_link.sessionTag(), function, std::move(handler));
    }
    template <class R>
    tarn::armi::Completion<R> ownReply(const char* function, std::function<void(const R&)> handler) {
        return completion<R>(std::nullopt, function, std::move(handler));
    }
    template <class R>
    tarn::armi::Completion<R> completion(std::optional<util::RequestTag> session, const char* function,
                                         std::function<void(const R&)> handler);
    RdpRespondent& respondent() { return m_rdpEngine.getRespondent(); }
    bool allowed(uint8_t bit) const { return (static_cast<uint8_t>(m_allowedModes) & bit) != 0; }

    // Identification and reports.
    void onRdpCmdEventRdpInit(const util::ParcelCollection& parcels);
    void onRdpCmdEventReportSupportedCharset(const util::ParcelCollection& parcels);
    void onRdpCmdEventReportSelectedCharset(const util::ParcelCollection& parcels);
    void onRdpCmdEventSelectCharset(const util::ParcelCollection& parcels);
    void onRdpCmdEventReportSupportedIndicators(const util::ParcelCollection& parcels);
    void onRdpCmdEventSetDateTime(const util::ParcelCollection& parcels);
    void onRdpCmdEventReportDateTime(const util::ParcelCollection& parcels);
    void onRdpCmdEventReportDiagInfo(const util::ParcelCollection& parcels);
    void onRdpCmdEventError(const util::ParcelCollection& parcels);

    // Indicators and the readiness of the head unit's user data.
    void sendIndicators(uint8_t simState, bool autoConnect);
    void onRdpCmdEventReportUserDataDlStatus(const util::ParcelCollection& parcels);
    void onPbapRouterCalllistsReadyEvent(bool status);
    void onPbapRouterPhonebookReadyEvent(bool status);
    void onMapRouterReadyEvent(bool status);
    void sendCallListsReadinessIndicator(bool onlyIfReady);
    void sendPhoneBookReadinessIndicator(bool onlyIfReady);
    void sendMessagesReadinessIndicator(bool onlyIfReady);
    void considerUrdlNotifications();
    void notifyUserDataUnavailable();
    void resendReadinessNotifications();
    void onPrivacyModeChangedEvent(bool mode);
    void notifyUserData(std::vector<std::pair<RdpParam::UserDataArea, RdpParam::UserDataDlStatus>> states);
    void sendReadinessIndicator(RdpParam::UserDataArea area, bool onlyIfReady);
    void onRouterReady(RdpParam::UserDataArea area, bool status);
    void considerSniffMode();
    bool& readySent(RdpParam::UserDataArea area);

    // Pairing, device search and the phone connection.
    enum class UnpairVariant : uint8_t { immediate, afterDisconnection, afterFailedConnection };
    void onRdpCmdEventInquiry(const util::ParcelCollection& parcels);
    bool phoneCommandAllowed(const char* function);
    void startPostponedAutoConnect(const char* function);
    bool legacyPairingTakesReport(const bt::BtAddress& address, const char* function);
    void onRdpCmdEventRemotelyConnect(const util::ParcelCollection& parcels);
    void onRdpCmdEventRemotelyDisconnect(const util::ParcelCollection& parcels);
    void onRdpCmdEventRemotelyAuthorize(const util::ParcelCollection& parcels);
    void onRdpCmdEventRemotelyDeauthorize(const util::ParcelCollection& parcels);
    void onRdpCmdEventRemotelyActivateExternalAuth(const util::ParcelCollection& parcels);
    void onRdpCmdEventCancelOperation(const util::ParcelCollection& parcels);
    void onPhServPairingEvent(const bt::PairingReqEvent& event);
    void onPhServInquiryEvent(const bt::BtInquiryEvent& event);
    void onDeviceConnectedWithSuccess(bool finished, const bt::BtAddress& address, RdpParam::ConnType type);
    void onDeviceConnectedWithFailed(const bt::BtAddress& address, uint8_t errCode);
    void requestDevicesSearching(std::function<void(unsigned long)> callback);
    void requestPairedDevicesQuantity(std::function<void(uint16_t)> callback);
    void requestPairingConfirmation(const bt::BtAddress& address, bt::AuthenticationType type, bool accept,
                                    const std::string& passkey, std::function<void(unsigned long)> callback);
    void finishLegacyPairingWithFailure();
    util::Status startAutoConnect(util::ConnectionMode mode, const bt::BtAddress& address, bool singleDevice,
                                  bool headUnitRequest);
    void startSearch(const std::vector<bt::RemoteDevice>& devices);
    void onSearchStarted(bool answer, unsigned long status);
    void endSearch(RdpRespondent::InquiryStatus status);
    // The head unit left during its search: the phone's search is cancelled, and its end goes to
    // nobody.
    void cutSearch();
    void connectRequestedDevice(const bt::BtAddress& address);
    void unpairDevice(const bt::BtAddress& address, UnpairVariant variant);
    void onUnpaired(const bt::BtAddress& address, UnpairVariant variant, unsigned long status);
    void deauthorizationAutoConnectCheck();
    bool deferDeauthorization(util::Status disconnection, const char* line);
    void sendSimOnlyNotification();
    void sendPreparingNotification(const bt::BtAddress& address, bool deviceFound);
    void sendConnectionFailure(bool none);
    std::string nameForHu(const bt::BtAddress& address, RdpParam::ConnType type);
    void onPrivacyReconnectionTimer(bool expired);
    void resetLastConnecting();
    void sendSubstituteReadiness(RdpParam::UserDataArea area);
    tarn::armi::Completion<> replyDone(const char* function);

    // Device settings, ringtones, deletion, the device list and remote settings.
    using DeviceList = std::vector<bt::RemoteDevice>;
    // "No answer yet" of a status kept across answers: one past the last util::Status.
    static constexpr util::Status kNoStatus = static_cast<util::Status>(25);
    static std::string composeRingtonePath(uint8_t number);
    void onRdpCmdEventChangeRemoteSetting(const util::ParcelCollection& parcels);
    void onSettingRingtoneSetting(const RdpRemoteSetting& setting);
    void onSettingStorePin(const RdpRemoteSetting& setting);
    void onSettingSendVolume(const RdpRemoteSetting& setting);
    void onSettingReceiveVolume(const RdpRemoteSetting& setting);
    void onSettingUseAsConntactSource(const RdpRemoteSetting& setting);
    void onRdpCmdEventReportRemoteSetting(const util::ParcelCollection& parcels);
    void onRdpCmdEventPlayRingtone(const util::ParcelCollection& parcels);
    void onRdpCmdEventPlayRecentlySetRingtone(const util::ParcelCollection& parcels);
    void onRdpCmdEventDeleteInformation(const util::ParcelCollection& parcels);
    void onRdpCmdEventDlRemoteDevList(const util::ParcelCollection& parcels);
    void onRdpCmdEventReportIndicators(const util::ParcelCollection& parcels);
    // For the head unit, or (forHeadUnit false) for the unit's own user-data reset.
    void requestCallListsDeletion(bool forHeadUnit, const std::string& address,
                                  std::function<void(util::Status)> done);
    void requestSimDataDeletion(bool forHeadUnit, const std::string& address,
                                std::function<void(util::Status)> done);
    tarn::armi::Completion<util::Status> deletionReply(bool forHeadUnit, const char* function,
                                                       const char* method, const std::string& address,
                                                       std::function<void(util::Status)> done);
    void requestPairedPhonesDelation(std::function<void(unsigned long)> done);
    void requestDevicesSettingsReset(std::function<void(bool)> done);
    // For the head unit, or (forHeadUnit false) for the unit's own list.
    void requestRemoteDevices(bool forHeadUnit, std::function<void(const DeviceList&)> done);
    // The end of the paired phones' part of an "all" deletion, at once or after a disconnection.
    void onPairedPhonesDeleted(unsigned long status);
    void setSettingAndAnswer(const bt::BtAddress& address, rdp::DeviceSetting setting, int value);
    void setRangedSetting(const RdpRemoteSetting& setting, uint16_t min, uint16_t max);
    bt::BtAddress storePinAddress(const RdpRemoteSetting& setting) const;
    bool localSimAddress(bt::BtAddress& address) const;
    void linkSimId(const RdpRemoteSetting& setting, const std::string& simId);
    void playRingtone(uint8_t number, bool invalidIsOutOfRange);
    void deleteCallLists();
    // The own SIM whose call lists can go; logs, as caller, why there is none or what goes.
    bool callListSim(const char* caller, bt::BtAddress& sim) const;
    void deleteAll();
    void deletePairedPhones();
    void disconnectBeforeDeletion(bool force, const char* deferred);
    void checkDeletionCompleted();
    util::Status resetAll();
    util::Status resetAllResult();
    void onDeviceListRead(const DeviceList& devices);
    void sendDeviceList(const bt::BtAddress& simAddress);
    std::string deviceNameText(const std::string& name) const;

    // SIM, PIN and remote SIM.
    void requestSimPresence(std::function<void(nad::SimPresence)> receiver);
    void requestSimState(std::function<void(nad::SimState)> receiver);
    void requestSimIdWithBtAddressLinkage(const std::string& address, std::function<void(bool)> receiver);
    uint8_t toSimState(nad::SimPresence presence) const;
    static uint8_t toPinState(nad::SimState state);
    void sendSimStateIndicator(std::function<void()> followUp = nullptr);
    void sendPinStateIndicator(std::function<void()> followUp = nullptr);
    void setSimIdWithBtAddressLinkage();
    void onInitSimPresence(nad::SimPresence presence);
    void onSimIdInitTimer(bool expired);
    // The phase after the handshake ends without the own SIM's identity (its wait ran out).
    void endSimIdPhaseWithoutIdentity();
    void onSimStateChanged(nad::SimState state);
    void onLocalSimPresenceChanged(nad::SimPresence presence);
    void onSimIdReady(const std::string& identity, bool isRemote);
    void informHeadUnitOfSimId(const std::string& identity);
    void onNewLocalSim();
    void onRdpCmdEventRemotePinEntry(const util::ParcelCollection& parcels);
    void onRdpCmdEventRemotePukEntry(const util::ParcelCollection& parcels);
    void onSettingUseSap(const RdpRemoteSetting& setting);
    void storeUseSap(const bt::BtAddress& address, bool enable);
    void applyPinState(uint8_t value, const std::function<void()>& followUp);
    void removeSimLinkage();
    void updateIndicator(uint16_t index, uint16_t value);

    // Pending system events: one change of the phone connection waiting until the state allows it.
public:
    enum class SysEventId : uint8_t {
        simPresence = 0,
        sapEnabling = 1,
        simEnabling = 2,
        inquiryFinished = 3,
        deviceConnected = 4,
        deviceDisconnected = 5,
        autoConnectDeactivated = 6,
        rsapDeviceToReconnect = 7,
        huConnectionRequest = 8,
    };
    // At most one flag is pending: each setter clears the others first.
    class SystemEvents {
    public:
        bool isSet(SysEventId id) const;
        void clear(SysEventId id);
        bool isAnySet() const;
        void clear();
        void setSimPresence(nad::SimPresence value);
        void setSapEnabling(bool enable, const bt::BtAddress& device);
        void setSimEnabling(bool enable, const bt::BtAddress& device);
        void setRsapDevToReconnect(const bt::BtAddress& device);
        void setHuConnectionRequest(const bt::BtAddress& device);
        nad::SimPresence simPresence() const { return m_simPresenceValue; }
        bool sapEnable() const { return m_sapEnable; }
        const bt::BtAddress& sapDevice() const { return m_sapDevice; }
        bool simEnable() const { return m_simEnable; }
        const bt::BtAddress& simDevice() const { return m_simDevice; }
        const bt::BtAddress& rsapDevice() const { return m_rsapDevice; }
        const bt::BtAddress& huConnectionDevice() const { return m_huDevice; }

    private:
        // The pending flag of an event, or nullptr for an id that has none.
        bool* flag(SysEventId id);

        bool m_simPresence = false;
        nad::SimPresence m_simPresenceValue = nad::SimPresence::unknown;
        bool m_sapEnabling = false;
        bool m_sapEnable = false;
        bt::BtAddress m_sapDevice;
        bool m_simEnabling = false;
        bool m_simEnable = false;
        bt::BtAddress m_simDevice;
        bool m_rsapDeviceToReconnect = false;
        bt::BtAddress m_rsapDevice;
        bool m_huConnectionRequest = false;
        bt::BtAddress m_huDevice;
    };

private:
    friend class RdpDispatcherProbe;  // tests
    void processSystemEvents(SysEventId id);
    void applySystemEventConnected();
    void applySystemEventDisconnected();
    void considerAutoConnectStart(bool simIdInitExpired);
    void onPhaseEnded();
    void onRsapReadyTimer(bool expired);
    void continueSimInserted();
    void onCallStatusChangedEvent(bool status);

    tarn::armi::IoService& m_io;
    ServiceProxyConnector<PhoneAdapterProxy> m_phoneAdapter;
    ServiceProxyConnector<NadAdapterProxy> m_nadAdapter;
    ConnectionManagerVexo55& m_connectionManager;
    DeviceSettingAgent& m_deviceSettingAgent;
    util::ConnectionMode m_allowedModes = static_cast<util::ConnectionMode>(0);
    bool m_noPairingRestrictions = false;
    bool m_rdpInitialized = false;
    uint8_t m_charset = 1;
    // The head unit's link sessions, and the phone's search it runs (the search is running while
    // active).
    util::RequestScope m_link;
    util::RequestScope m_search;
    // A search given up still owes its Cancelled; the head unit asked to cancel the search with
    // this tag. The phone adapter ends a search with Cancelled only when asked to.
    bool m_searchCancelOwed = false;
    util::RequestTag m_searchCancelAsked;
    bool m_inquiryWaiting = false;
    bool m_pairingPending = false;
    bool m_deauthorizationPending = false;
    bool m_deletionPending = false;
    bool m_externalAuthPending = false;
    util::EventGroup m_eventGroup;
    uint8_t m_negotiatedVersion = none;
    bool m_callListsReadySent = false;
    bool m_phonebookReadySent = false;
    bool m_messagesReadySent = false;
    bool m_deviceConnectedNotified = false;
    bool m_indicatorsEnabled = false;
    uint8_t m_pinState = 4;
    bool m_privacyMode = false;
    std::vector<bt::RemoteDevice> m_remoteDevices;
    nad::SimPresence m_localSimPresence = nad::SimPresence::unknown;
    std::string m_localSimId;
    bool m_simIdPhaseDone = false;
    bool m_rsapReady = false;
    bool m_sapReconnectEnabled = false;
    bool m_connectedBeforeInit = false;
    bool m_suppressRconNone = false;
    bt::BtAddress m_lastConnecting;
    RdpParam::ConnType m_lastConnType = RdpParam::noHandsFree;
    util::Timer m_simIdInitTimer;
    util::Timer m_simIdSysTimer;
    util::Timer m_rsapReadyTimer;
    util::Timer m_legacyPairingTimer;
    util::Timer m_privacyChangeTimer;
    util::Timer m_pinReenterTimer;
    bt::BtAddress m_pinReenterAddress;
    bt::BtAddress m_legacyPairingAddress;
    std::string m_legacyPairingPin;
    // Device settings, ringtones and deletion.
    uint8_t m_ringtoneId = 0;
    bool m_simDataDeletionPending = false;
    bool m_pairedPhonesDeletionPending = false;
    util::Status m_deletionFailed = kNoStatus;  // failed when a part of an "all" deletion failed
    util::Status m_nadResetStatus = kNoStatus;
    util::Status m_phoneResetStatus = kNoStatus;
    // SIM, PIN and remote SIM; pending system events.
    bt::BtAddress m_rsapReconnectAddress;
    bool m_ignoreAutoConnectConnection = false;
    SystemEvents m_systemEvents;
    bool m_hfDisconnectRequested = false;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    static RdpDispatcherVexo55* m_instance;
};

// A completion that runs only while the dispatcher lives and, given a session, while that lasts. A
// transport error (the adapter service is gone) ends the program; a continuation refused by a busy
// service answers the head unit's command busy.
template <class R>
tarn::armi::Completion<R> RdpDispatcherVexo55::completion(std::optional<util::RequestTag> session,
                                                          const char* function,
                                                          std::function<void(const R&)> handler) {
    std::weak_ptr<int> alive = m_alive;
    return [this, alive, session, function, handler = std::move(handler)](const R& result,
                                                                          const tarn::armi::ErrorCode& ec) {
        if (alive.expired()) {
            return;
        }
        if (ec) {
            OSW_debugOut(0, "RdpDispatcherVexo55::%s() i/o error: %s", function, ec.message().c_str());
            throw std::runtime_error(std::string("i/o error: ") + ec.message());
        }
        if (session && !m_link.isCurrent(*session)) {
            m_link.dropped(function, *session);
            return;
        }
        unlessBusy([&handler, &result] { handler(result); });
    };
}
