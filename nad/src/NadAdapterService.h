// The modem's telephony, SIM, network and data functions as NadAdapterInterface: library
// requests are kept as pending operations keyed by their completion function and answered
// on the event loop; library events become cached state, diagnostic reports and broadcasts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/src/NetConfLink.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/NadAdapterServiceBase.h"
#include "proxies/NetConfProxy.h"
#include "tarn/armi/Flavour.h"

class NadAdapterService : public NadAdapterServiceBase {
public:
    // Key of a pending operation: the address of its completion function.
    using Key = void (*)();
    template <class F>
    static Key keyOf(F* function) {
        return reinterpret_cast<Key>(function);
    }

    NadAdapterService(tarn::armi::Acceptor& acceptor, DiagnosticProxy& diagnostic, NetConfProxy& netConf,
                      tarn::armi::IoService& io);
    ~NadAdapterService() override;

    static NadAdapterService& get();

    bool initialize(bool standalone);
    // Presence reports of the SIM-presence monitor (event loop).
    static void localSimPresent(bool present);

    using Status = nad::Status;
    template <class R = void>
    using Completion = tarn::armi::Completion<R>;

    void getSimState(Completion<nad::SimState> done) override;
    void getSimIdentification(Completion<std::string> done) override;
    void getCallingLineIdentification(Completion<std::pair<Status, CallingLineIdentification>> done) override;
    void getNetworkProviderSelectionMode(
        Completion<std::pair<Status, NetworkProviderSelectionMode>> done) override;
    void setCallingLineIdentification(const CallingLineIdentification& clir,
                                      Completion<Status> done) override;
    void getCallWaitingToneActive(Completion<Status> done) override;
    void setCallWaitingTone(bool enable, Completion<Status> done) override;
    void getNetworkOperatingModes(Completion<std::vector<NetworkOperatingModeExtended>> done) override;
    void setNetworkOperatingModes(const std::vector<NetworkOperatingMode>& modes,
                                  Completion<Status> done) override;
    void isDataConnectionPermitted(Completion<bool> done) override;
    void setDataConnectionPermission(bool permitted, Completion<> done) override;
    void isRoamingDataConnectionPermitted(Completion<nad::RoamingPermissionStatus> done) override;
    void setRoamingDataConnectionPermission(bool permitted, Completion<> done) override;
    void requestReenterSIMPin(Completion<Status> done) override;
    void isNetworkRoamingPermitted(Completion<nad::RoamingPermissionStatus> done) override;
    void setNetworkRoamingPermission(bool permitted, Completion<Status> done) override;
    void requestNetworkProviderList(
        Completion<std::pair<Status, std::vector<NetworkProvider>>> done) override;
    void setNetworkProvider(const std::string& providerId, Completion<Status> done) override;
    void setCallForwarding(const CallForwardingConfiguration& configuration,
                           Completion<Status> done) override;
    void getCallForwarding(CallForwardingType type,
                           Completion<std::pair<Status, CallForwardingConfiguration>> done) override;
    void connectInternet(Completion<> done) override;
    void disconnectInternet(Completion<> done) override;
    void getInternetConnectionStatus(Completion<> done) override;
    void enterSimPin(const std::string& pin, Completion<bool> done) override;
    void enterSimPuk(const std::string& puk, const std::string& newPin, Completion<bool> done) override;
    void setBtAddressAsContactSource(const std::string& btAddress, bool enable,
                                     Completion<bool> done) override;
    void getBtAddressOfContactSource(Completion<std::string> done) override;
    void setAutomaticConnectionEstablishmentEnabled(bool enabled, Completion<Status> done) override;
    void isAutomaticConnectionEstablishmentEnabled(Completion<bool> done) override;
    void setInternetAccessPoint(const ProviderConnectionConfiguration& configuration,
                                Completion<Status> done) override;
    void getAudioSamplingRate(Completion<SamplingRate> done) override;
    void setAudioSapmlingRate(SamplingRate rate, Completion<Status> done) override;
    void setDeviceSetting(const std::string& btAddress, rdp::DeviceSetting setting, int value,
                          Completion<util::Status> done) override;
    void getDeviceSetting(
        const std::string& btAddress, rdp::DeviceSetting setting,
        Completion<std::tuple<std::string, rdp::DeviceSetting, int, util::Status>> done) override;
    void deleteCallList(const std::string& btAddress, Completion<util::Status> done) override;
    void deleteSimData(const std::string& btAddress, Completion<util::Status> done) override;
    void setDeviceID(const std::string& deviceId, Completion<> done) override;
    void connectRsapClient(bool autoPinEntry, Completion<util::Status> done) override;
    void disconenctRsapClient(Completion<util::Status> done) override;
    void getRsapClientConnectionStatus(Completion<sap::RsapClientConnStatus> done) override;
    void getLocalSimPresence(Completion<nad::SimPresence> done) override;
    void isReadyForRsap(Completion<bool> done) override;
    void linkSimIdWithBtAddress(const std::string& btAddress, Completion<bool> done) override;
    void enableNotificationToHuService(bool enable) override;

    // Library side (any thread): posts the key's completion to the loop.
    void actionComplete(Key key, int status);
    // Answers every pending operation with the status (through the loop).
    void onCloseActiveOperations(int status);
    void onGsmEvent(int id, void* data);

    void onConnected(tarn::armi::Transport& t) override;
    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;

    // Library completion functions (library thread).
    static void connectInternetComplete(int status);
    static void disconnectInternetComplete(int status);
    static void setAutoConnEstablishmentComplete(int status);
    static void getAutoConnEstablishmentComplete(int value, int status);
    static void setInternetAccessPointComplete(int status);
    // SIM and PIN.
    static void enterSimPinComplete(int status, int extra);
    static void enterSimPukComplete(int status, int extra);
    static void getStoredPinCodeComplete(const char* pin, int status);
    static void enterAutoPinComplete(int status, int extra);
    static void reEnterSimPinComplete(int status);
    static void resetSimComplete(int status, int extra);
    static void storePinComplete(int status);
    // Network, provider and permissions.
    static void getRATComplete(int mask, int status);
    static void setRATComplete(int status);
    static void getNetListComplete(gsm_netlist_t* list);
    static void setNetComplete(int status);
    static void getDataConnPermComplete(int value, int status);
    static void getRoamingDataConnPermComplete(int value, int status);
    static void getRoamingPermComplete(int value, int status);
    static void setNetRoamPermComplete(int status);
    static void setDataConnPermComplete(int status);
    static void setRoamingDataConnPermComplete(int status);
    static void homeProviderNameComplete(const char* name, int status);
    static void operatorNameComplete(const char* name, int status);
    // Call settings.
    static void getCLIComplete(int value, int status);
    static void setCLIComplete(int status);
    static void getCallWaitingComplete(int state, int status);
    static void setCallWaitingToneComplete(int status);
    static void setCallForwardingComplete(int state, const char* number, int status);
    static void getCallForwardingComplete(int state, const char* number, int status);
    // Device settings and per-device data.
    static void setBtAddressComplete(int status);
    static void getBtAddressComplete(const char* address, int status);
    static void setAudioSapmlingRateComplete(int status);
    // Remote SIM.
    static void connectRsapClientComplete(int status);
    static void disconnectRsapClientComplete(int status);

private:
    // Stores the operation and calls the library (request runs only then); a library refusal is
    // answered through the loop. While an operation of the kind is pending (another client's), the
    // request is answered at once with "in progress" (115) and changes nothing: one used to take
    // the other's place, which was then never answered.
    template <class F>
    void startPending(Key key, const F& done, std::function<void(int)> answer,
                      const std::function<int()>& request) {
        if (refusedWhilePending(key, busyAnswer(done))) {
            return;
        }
        m_pendingOperations[key] = std::move(answer);
        closeFailedOperation(key, request());
    }
    // While an operation of the kind is pending, busy answers the request at once: true.
    bool refusedWhilePending(Key key, const std::function<void()>& busy);
    // The answer "in progress" of a completion.
    static std::function<void()> busyAnswer(const Completion<>& done) {
        return [done] { done(tarn::armi::operationInProgress()); };
    }
    template <class R>
    static std::function<void()> busyAnswer(
        const std::function<void(const R&, const tarn::armi::ErrorCode&)>& done) {
        return [done] { done(R{}, tarn::armi::operationInProgress()); };
    }
    // Answers a library refusal: posts the completion with 30 or 5000; returns 0, 6 or 4.
    int closeFailedOperation(Key key, int libraryReturn);
    void runPending(Key key, int status);
    // Writes a permission parameter of the SIM; the cache follows a done write, a failed one is
    // answered with an error.
    void writePermission(Key key, int index, bool permitted, void (*complete)(int), bool& cache,
                         Completion<> done);

    // Posts the completion of a library request, after store ran on the loop.
    void completeOnLoop(Key key, int status, std::function<void()> store);

    // SIM and PIN.
    void onStoredPin(const std::string& pin, int status);
    void onReenterStored(int status, Completion<Status> done);
    void decideEnterPin();
    void notifyCurrentPinState();
    // Network.
    void checkProvider(const gsm_provider_t& provider);
    void onImsi(const std::string& imsi);
    void readPermissions();
    void onDataConnectionPermissionsReady(bool data, bool networkRoaming, bool roamingData);
    // Remote SIM.
    void onSapEvent(int kind, int value, int reason);

    // Events and broadcasts.
    void onSimStateEvent(int state);
    void onSimIdEvent(const std::string& simId);
    void onDiagEvent(const gsm_provider_t& provider);
    void onSignalEvent(int quality);
    void onIPConfigurationChangedEvent(const gsm_ipconfig_t& ip);
    void onInternetAccessPointChangedEvent(const gsm_conninfo_t& info);
    void onGsmAudioStateChanged(int state);
    void postConnectionEvent(nad::ConnectionEvents::EventId id,
                             std::function<void(util::ParcelCollection&)> fill);
    // Sets the data link's status on the loop to what status() gives there, and broadcasts it.
    void postInternetStatus(std::function<nad::InternetConnectionStatus()> status);
    // At a registration report: a connected link's roaming flag follows it.
    void followRegistration(int registrationState);
    void broadcastInternetStatus();
    void broadcastSimState();
    void broadcastSignal();
    void broadcastNetworkType();
    void broadcastDns();
    void broadcastLocalSimPresence(bool present);
    void configureIpAddresses(const gsm_ipconfig_t& ip);
    void sendNadStatus(bool simInserted);
    // Sends one report to the diagnostic service (event loop). A service that went away costs the
    // report, not the program.
    void reportDiagnostic(const char* what, const std::function<void(DiagnosticProxy&)>& send);

    // Internet connection.
    nad::InternetConnectionStatus statusAfterConnection() const;
    bool apnIsEmptyOrUnreadable() const;

    friend struct NadLibraryCallbacks;

    static NadAdapterService* m_instance;

    DiagnosticProxy& m_diagnosticProxy;
    NetConfLink m_netConf;
    tarn::armi::IoService& m_ioService;
    std::map<Key, std::function<void(int)>> m_pendingOperations;  // event loop only

    // Written by the library thread, read on the loop.
    std::atomic<bool> m_autoConnectEnabled{false};
    std::atomic<bool> m_connectRequested{false};
    std::atomic<int> m_gsmSimState{0};
    std::atomic<nad::SimState> m_simState{nad::SimState::SimUnknown};
    std::atomic<uint32_t> m_dnsPrimary{0};
    std::atomic<uint32_t> m_dnsSecondary{0};
    std::atomic<nad::InternetConnectionNetworkType> m_networkType{
        nad::InternetConnectionNetworkType::noDataConnection};
    std::atomic<int> m_signalBars{255};
    std::atomic<bool> m_enterPinOnSap{false};
    std::atomic<bool> m_rsapReady{false};

    // Event loop only.
    nad::InternetConnectionStatus m_internetStatus = nad::InternetConnectionStatus::disconnected;
    bool m_standalone = false;
    bool m_dataConnectionPermitted = false;
    bool m_roamingDataConnectionPermitted = false;
    bool m_notifyHuService = false;
    bool m_localSimPresent = false;
    bool m_IsRoutingConfEnabled = true;
    bool m_reenterLocked = false;
    bool m_enterPin = false;
    bool m_autoPinRunning = false;
    bool m_networkRoamingPermitted = false;
    bool m_callWaitingActive = false;
    std::vector<NetworkOperatingModeExtended> m_operatingModes;
    std::vector<NetworkProvider> m_providers;
    CallingLineIdentification m_callingLineIdentification = CallingLineIdentification::NetworkDefault;
    CallForwardingConfiguration m_callForwarding;
    std::string m_homeProviderName;
    std::string m_contactSourceAddress;
    std::string m_crashSimId;
    std::string m_pendingSimId;
    std::string m_simId;
    std::string m_imsi;
    std::string m_deviceId;
};
