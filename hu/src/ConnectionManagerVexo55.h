// Connection manager toward the head unit: which telephony source (a phone through dovrel,
// the modem's SIM through kelvane, or both) is connected, its connection service by service
// (HF, PBAP, MAP) through the profile routers, its disconnection and link supervision, and
// the persisted auto-connect list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bt/BtAddress.h"
#include "bt/BtDeviceSettings.h"
#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "hu/src/AutoConnectList.h"
#include "hu/src/ConnectionManager.h"
#include "hu/src/DeviceSettingAgent.h"
#include "hu/src/RdpParam.h"
#include "hu/src/ServiceProxyConnector.h"
#include "hu/src/ServiceProxyConnectorListener.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/NadTypes.h"
#include "proxies/PhoneAdapterProxy.h"
#include "proxies/SapServerProxy.h"
#include "tarn/armi/Flavour.h"
#include "util/PeerWait.h"
#include "util/RequestScope.h"
#include "util/Status.h"
#include "util/Timer.h"

// Serves one device at a time: address, name, mode and service list exist once and belong to the
// current attempt. Events come in from two sides, the profile routers through the callbacks
// registered by the base class and the three connectors through onServiceEvent(). Answers to
// service calls return through reply(), which filters out those that no longer apply. Outside code
// reads the state through the queries and learns of changes as a registered Listener.
class ConnectionManagerVexo55 : public ConnectionManager, public ServiceProxyConnectorListener {
public:
    static constexpr const char* autoConnectFileName = "autoconnect_list.xml";
    // The three ids must differ from each other, because onServiceEvent() tells the connectors
    // apart by them alone.
    static constexpr int nadAdapterId = 0;
    static constexpr int phoneAdapterId = 1;
    static constexpr int sapServerId = 2;

    // Implementations are held by plain pointer, so each has to call removeListener() before it is
    // destroyed. They may register or remove listeners from inside a callback, since the loops
    // work on a copy.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onDeviceConnecting(const bt::BtAddress& address, bool isNad, bool aclConnected) = 0;
        // Success alone does not mean that connecting has ended: with complete false it is the
        // early notice for HF. The errCode is handed through from the caller of the emit method
        // unchanged.
        virtual void onDeviceConnected(util::Status status, bool complete, const bt::BtAddress& address,
                                       const std::vector<bt::SdpServiceClass>& services,
                                       RdpParam::ConnType connType, uint8_t errCode) = 0;
        virtual void onDeviceDisconnected(util::Status status, const bt::BtAddress& address,
                                          uint8_t aclDiscErrCode) = 0;
        virtual void onAutoConnectDeactivated() = 0;
    };

    // Lookups stop at the first entry with a matching class, so a second entry for the same class
    // would never be seen by them.
    struct DeviceService {
        bt::SdpServiceClass serviceClass;
        util::ConnectionState state;
    };

    // The routers and the setting agent are kept by reference and must outlive this object.
    ConnectionManagerVexo55(tarn::armi::IoService& io, HfRouter& hfRouter, PbapRouter& pbapRouter,
                            MapRouter& mapRouter, DeviceSettingAgent& settingAgent);
    ~ConnectionManagerVexo55() override;

    bool activate(util::ConnectionMode allowedModes, bool hfpWhileSapEnabled) override;
    bool deactivate() override;

    bool registerListener(Listener* listener);
    void removeListener(Listener* listener);

    // Connection (the dispatcher's request) and disconnection.
    util::Status connectDevice(const bt::BtAddress& address, uint8_t tries);
    util::Status disconnectDevice(bool force);
    util::Status forceDisconnectDevice(const bt::BtAddress& address);

    // Queries.
    std::vector<DeviceService>::iterator getDeviceService(bt::SdpServiceClass serviceClass);
    // Writes the state and nothing more: no listener is told and the overall device state is not
    // recomputed, so that is left to the caller.
    bool setDeviceServiceState(bt::SdpServiceClass serviceClass, util::ConnectionState state);
    bool allServicesDisconnected() const;
    bool anyServiceConnected() const;
    bool isServiceConnected(bt::SdpServiceClass serviceClass) const;
    bool isServiceConnecting(bt::SdpServiceClass serviceClass) const;
    util::ConnectionState getServiceConnectionState(bt::SdpServiceClass serviceClass) const;
    // Looks in the list it is given and not in this connection's services; an empty list gives
    // false.
    static bool isServiceAvailable(const std::vector<bt::SdpServiceClass>& services,
                                   bt::SdpServiceClass serviceClass);
    std::vector<bt::SdpServiceClass> getConnectedServices() const;
    bool isHandsFreeConnected() const;
    bool isSapInvolved() const;
    bool isSapSupported() const;
    RdpParam::ConnType rconConnectionType() const;
    RdpParam::ConnType getRconConnectionType() const;
    // Compares against the type that includes the hands-free test. With HF down the type is
    // noHandsFree, so asking for phoneOnly gives false even in phone mode.
    bool isRconConnectionTypeEqual(RdpParam::ConnType type) const { return getRconConnectionType() == type; }
    // True for phoneOnly, nadOnly and both phoneAndNad types while HF is down, so it must not be
    // read as proof that another source is connected.
    bool isRconConnectionTypeNotEqual(RdpParam::ConnType type) const {
        return getRconConnectionType() != type;
    }
    bool isRSapClientConnectionProblem() const;
    // The presence is supplied from outside and simply stored; setting it starts no connection
    // step and tells no listener.
    void setLocalSimPresence(nad::SimPresence presence) { m_localSimPresence = presence; }
    nad::SimPresence getLocalSimPresence() const { return m_localSimPresence; }
    void setLocalSimId(const std::string& simId) { m_localSimId = simId; }
    const std::string& getLocalSimId() const { return m_localSimId; }
    // Returns a reference to the live member, which the next connection report can change. Copy it
    // if the value must survive further events.
    const bt::BtAddress& getLastFailedConnectionAddress() const { return m_lastFailedConnectionAddress; }
    bool isRSapConnectionBroken() const { return m_rsapConnBroken; }
    void setRSapConnectionBroken(bool broken) { m_rsapConnBroken = broken; }
    util::ConnectionState getDeviceConnectionState() const { return m_devConnState; }
    // The reference follows the current attempt; keep a copy if the address is needed after the
    // device changes.
    const bt::BtAddress& getDeviceAddress() const { return m_devAddress; }
    const std::string& getDeviceName() const { return m_devName; }

    util::ConnectionMode getConnectionMode() const { return m_connMode; }

    // Auto-connect.
    util::Status startAutoConnect(util::ConnectionMode modes, const bt::BtAddress& address, bool singleDevice,
                                  bool notifyTopDeviceFailure, bool allowPairingToTopDevice);
    util::Status stopAutoConnect();
    util::Status processAutoConnection(bool firstPass);
    void onAutoConnectTimer(bool expired);
    void requestPhoneLinkedWithSimId(const std::string& simId,
                                     std::function<void(const bt::BtAddress&)> receiver);
    AutoConnectList::Device getAutoConnectTopDevice();
    bool synchronizeAutoConnectDeviceList(const std::vector<bt::BtAddress>& paired);
    bool isDevOnTopTmpAutoconnectList(const bt::BtAddress& address) const;
    void moveDeviceToTop(const bt::BtAddress& address);
    void moveSimDevOnTop();
    bool isAutoConnectActive() const { return m_isAutoConnActive; }
    // The flags the running cycle was started with: a head-unit request, pairing allowed.
    bool notifyTopDeviceFailure() const { return m_notifyTopDeviceFailure; }
    bool allowPairingToTopDevice() const { return m_allowPairingToTopDevice; }

    // SIM access and sniff control.
    void allowForSniffMode();

    // The persisted auto-connect list. Its file is written only after it was read: before, a save
    // would replace what the user stored with what the manager happens to hold.
    void setAutoConnectFileLocation(const std::string& directory) {
        // The two strings are joined as they are, so the directory has to end with a separator:
        // "/tmp/" gives "/tmp/autoconnect_list.xml", but "/tmp" would give
        // "/tmpautoconnect_list.xml".
        m_autoConnectFilePath = directory + m_autoConnectFileName;
        // A new path needs its own load before saving works again. The list in memory is left as
        // it is, and without this reset it could overwrite the file at the new place.
        m_autoConnectFileRead = false;
    }
    const std::string& autoConnectFilePath() const { return m_autoConnectFilePath; }
    bool loadAutoConnectList();
    bool saveAutoConnectList();
    bool clearAutoConnectList();
    bool removeAutoConnectDevice(const bt::BtAddress& address);
    bool removeAllAutoConnectDevices();
    // Read access only; changes go through the manager's own methods, so that the file can be kept
    // in step.
    const AutoConnectList& autoConnectList() const { return m_autoConnectList; }

    // Router callbacks.
    void onHfgProxyConnected(util::Status status, const bt::BtAddress& address) override;
    void onHfgProxyDisconnected(util::Status status, const bt::BtAddress& address) override;
    void onPbapProxyConnected(util::Status status, const bt::BtAddress& address) override;
    void onPbapProxyDisconnected(util::Status status, const bt::BtAddress& address) override;
    void onMapProxyConnected(util::Status status, const bt::BtAddress& address) override;
    void onMapProxyDisconnected(util::Status status, const bt::BtAddress& address) override;

    // Service connectors.
    void onServiceConnectionError(int id, const std::error_code& ec) override;
    void onServiceDisconnected(int id) override;
    void onServiceEvent(int id, const util::Event& event) override;

private:
    using StatusReceiver = std::function<void(unsigned long)>;

    // Writes the list's file, once it was read.
    bool writeAutoConnectFile();

    // Notifications.
    void emitDeviceConnecting(const bt::BtAddress& address, bool isNad, bool aclConnected);
    void emitDeviceConnected(util::Status status, bool complete, const bt::BtAddress& address,
                             const std::vector<bt::SdpServiceClass>& services, RdpParam::ConnType connType,
                             uint8_t errCode);
    void emitDeviceDisconnected(util::Status status, const bt::BtAddress& address, uint8_t aclDiscErrCode);
    void emitAutoConnectDeactivated();

    // Connection sequence.
    util::Status connectDeviceByAddress(const bt::BtAddress& address);
    util::Status connectByPhoneAddress(const bt::BtAddress& address);
    util::Status connectBySimAddress(const bt::BtAddress& address);
    void requestPhoneSettings(const bt::BtAddress& address);
    void onPhoneSettings(const PhoneAdapterInterface::SettingsResult& settings);
    void onPhoneCmgrConnected();
    void onPhoneSupportedServices(const std::vector<bt::SdpServiceClass>& services);
    void processPhoneSupportedServices(const std::vector<bt::SdpServiceClass>& services);
    void composeNadServices();
    void composePhoneServices(const std::vector<bt::SdpServiceClass>& supported);
    void processDevConnection();
    // Logs a proxy link event; false when no device link is under way or it is another device's.
    bool expectsProxyEvent(const char* func, util::Status status, const bt::BtAddress& address) const;
    unsigned long connectNextService();
    void onDeviceConnected(util::Status status, uint8_t errCode);
    void onRingtoneSetting(const DeviceSettingAgent::SettingResult& result);
    void onPhConnectionEvent(const bt::ConnectionEvent& event);
    void onPhServInquiryEvent(const bt::BtInquiryEvent& event);
    void onPhServPairingEvent(const bt::PairingReqEvent& event);
    void onNadEvent(const util::Event& event);
    bool phoneLinkedToConnSim() const;

    // Auto-connect steps.
    void endAutoConnectRun();
    void restartAutoConnectCycle();
    void connectAutoConnectSim(bool firstPass);
    void connectLocalSim(bool firstPass);
    void removeDeniedDevice();
    bool reportAutoConnectFailure(util::Status status, uint8_t errCode);
    void onAutoConnectAttemptFailed(util::Status status, uint8_t errCode, bool retry, const char* retryLine);
    void onAutoConnectDeviceEnded();
    void onAutoConnectPairing(const bt::PairingReqEvent& event);

    // SIM access.
    void requestRsapReadiness(std::function<void(bool)> receiver);
    void onRsapReadiness(bool ready);
    void connectSapService(const bt::BtAddress& address, std::function<void(util::Status)> receiver);
    void disconnectSapService(const bt::BtAddress& address, std::function<void(util::Status)> receiver);
    void connectRsapClient(std::function<void(util::Status)> receiver);
    void disconnectRsapClient(std::function<void(util::Status)> receiver);
    // Leaving the receiver out yields an empty std::function. Calling an empty one throws
    // std::bad_function_call, so it has to be tested before use; the same holds for
    // requestSapDisableSniff().
    void requestDisableSniff(bool disabled, const bt::BtAddress& address,
                             std::function<void(util::Status)> receiver = nullptr);
    void requestSapDisableSniff(bool disabled, std::function<void(util::Status)> receiver = nullptr);
    void setPhoneSettings(const bt::BtAddress& address, rdp::DeviceSetting setting, int value,
                          std::function<void(util::Status)> receiver);
    void onRsapClientConnected();
    void onRsapClientDisconnected();
    // The client's state as the modem announces it (or answers when asked).
    void onRsapClientStatus(sap::RsapClientConnStatus status, sap::RsapClientDisconnectionReason reason);
    // The modem owes the client's connected or disconnected event: after a bound it is asked.
    void awaitRsapClient();
    void askRsapClient();
    void onNadServiceEvent(const util::Event& event);
    void releaseSapLink();
    void releaseRsapClient(bool ignoreInProgress);

    // Disconnection and supervision.
    void considerDevDisconnection();
    void releaseSimAccess(const char* sapLine, const char* clientConnectingLine, const char* clientLine);
    void disconnectPhoneCmgrLink(const bt::BtAddress& address, StatusReceiver receiver);
    void brakePhoneLinkOff(const bt::BtAddress& address, StatusReceiver receiver);
    void startAclDiscTimer(int seconds, bool profiles);
    // The timer that breaks the phone's link off while its services are released, once a link of
    // the phone was up in this attempt (it may be back after a loss).
    void armProfilesBreakOff();
    unsigned long releaseService(bt::SdpServiceClass service);
    // A service the router reports up while the device is being released is released again.
    void releaseWhileEnding(bt::SdpServiceClass service);
    bool ending() const;
    bool simAccessUp() const;
    void onPhoneCmgrDisconnected(unsigned long status, uint8_t errCode);
    void onPhoneAclDisconnected(unsigned long status, uint8_t errCode);
    void onPhoneSapConnected();
    void onPhoneSapDisconnected(util::Status status, uint8_t errCode);
    void onDeviceDisconnected(util::Status status, uint8_t errCode);
    void onDeviceDisconnectionTimer(bool expired);
    bool anyServiceNotDisconnected() const;

    bool hasMode(util::ConnectionMode bit) const;
    // R is the result type of the service call, and the handler gets it by const reference. The
    // reference should not be kept after the handler returns.
    template <class R>
    tarn::armi::Completion<R> reply(const char* method, std::function<void(const R&)> handler);

    // The connectors are constructed with this object as their listener and report back under the
    // ids above. Which of them are opened depends on the modes given to activate(), while
    // deactivate() closes all three regardless.
    ServiceProxyConnector<PhoneAdapterProxy> m_phoneAdapter;
    ServiceProxyConnector<NadAdapterProxy> m_nadAdapter;
    ServiceProxyConnector<SapServerProxy> m_sapServer;
    DeviceSettingAgent& m_deviceSettingAgent;
    std::string m_autoConnectFileName = autoConnectFileName;
    // Points to the working directory until setAutoConnectFileLocation() is called.
    std::string m_autoConnectFilePath = std::string("./") + autoConnectFileName;
    // Guards the stored file: loadAutoConnectList() sets it even when the load fails, a new
    // location clears it, and writeAutoConnectFile() refuses to write while it is false.
    bool m_autoConnectFileRead = false;
    // The list that is loaded and saved. It can be ahead of the file when a save was refused or
    // failed.
    AutoConnectList m_autoConnectList;
    // Separate from the persisted list: load and save are given m_autoConnectList, so changes made
    // here do not reach the file through them.
    AutoConnectList m_tmpAutoConnectList;
    bt::BtAddress m_devAddress;
    uint8_t m_connTries = 0;
    uint8_t m_connCounter = 0;
    std::string m_devName;
    // Starts as zero, the value activate() treats as no mode.
    util::ConnectionMode m_connMode{};
    // Set by activate() when at least one bit is given and read through hasMode(). deactivate()
    // leaves it unchanged.
    util::ConnectionMode m_allowedModes{};
    util::ConnectionMode m_autoConnMode{};
    bool m_notifyTopDeviceFailure = false;
    // State of the device as a whole, kept apart from the states of its services. It gates
    // getConnectedServices(), isSapInvolved() and isSapSupported(), so those can answer no while a
    // single service is already up.
    util::ConnectionState m_devConnState = util::ConnectionState::disconnected;
    // An empty list counts as all services disconnected.
    std::vector<DeviceService> m_deviceServices;
    std::vector<bt::SdpServiceClass> m_servicesToConnect;
    // Searched for SimAccess by isSapSupported(), which ignores it unless the device is connecting
    // or connected.
    std::vector<bt::SdpServiceClass> m_phoneSupportedServices;
    util::ConnectionState m_cmgrState = util::ConnectionState::disconnected;
    // One of two SIM access states; the other is m_rsapClientState. They change separately, and
    // isSapInvolved() is true while either is not disconnected and the device link isn't down.
    util::ConnectionState m_sapState = util::ConnectionState::disconnected;
    // Besides its part in isSapInvolved(), this alone decides between the remote and local SIM
    // types in phoneAndNad mode.
    util::ConnectionState m_rsapClientState = util::ConnectionState::disconnected;
    // The unfiltered flag. Callers should ask isRSapClientConnectionProblem(), which hides it
    // while HF is down or SAP use is switched off.
    bool m_rsapClientConnProblem = false;
    // Can be set and cleared from outside through setRSapConnectionBroken() and, unlike
    // m_rsapClientConnProblem, is reported without conditions.
    bool m_rsapConnBroken = false;
    bool m_aclConnected = false;
    uint8_t m_aclDiscErrCode = 0;
    bool m_isAutoConnActive = false;
    bool m_autoConnDeactivationPending = false;
    bool m_autoConnWaitForCycle = false;
    // Not owned, and free of duplicates because registerListener() refuses them. Notifications go
    // out in the order of registration.
    std::vector<Listener*> m_listeners;
    std::string m_connSimId;
    std::string m_localSimId;
    // Its getUseSap() value decides whether a client problem is reported at all.
    bt::BtDeviceSettings m_phoneSettings;
    bool m_phoneNotPaired = false;
    bool m_rsapReadinessRequested = false;
    bool m_rsapReady = false;
    bool m_connectionBroken = false;
    nad::SimPresence m_localSimPresence = nad::SimPresence::unknown;
    bool m_cmgrDisconnecting = false;
    // Stored by activate() even when that call fails, and reset to false by deactivate().
    bool m_hfpWhileSapEnabled = false;
    // Set by a failed connection report and cleared when the same address is reported with another
    // status. A report for a different device leaves it alone unless that one fails too.
    bt::BtAddress m_lastFailedConnectionAddress;
    // Set before the listeners are called, so their callbacks already run with the flag up.
    bool m_hfConnectedNotified = false;
    bool m_aclConnectingNotified = false;
    bool m_pairingDuringConnection = false;
    bool m_reconnectAfterPairing = false;
    bool m_allowPairingToTopDevice = false;
    // These four timers are stopped one by one in deactivate(). A timer added here needs its own
    // stop there, or it could still fire after the links are closed.
    util::Timer m_aclDiscTimer;
    util::Timer m_devDiscTimer;
    util::Timer m_autoConnTimer;
    util::Timer m_rSapReadTimer;
    // The phone's link came up in this attempt.
    bool m_aclWasUp = false;
    // The modem's client event awaited, and how often the modem was asked for it.
    util::PeerWait m_rsapClientWait;
    unsigned m_rsapClientAsks = 0;
    // One session per attempt: answers and timers of an earlier attempt are dropped.
    util::RequestScope m_attempt;
    // The value 0 means in use and 1 deactivated, and an expired weak_ptr means destroyed. It
    // lives on the heap so that a late handler can test it without touching the manager itself.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

// Completion of a service call of the running attempt: a transport error ends the program (the
// supervisor then resets the unit); after deactivation, and once another attempt has started,
// replies are dropped.
template <class R>
tarn::armi::Completion<R> ConnectionManagerVexo55::reply(const char* method,
                                                         std::function<void(const R&)> handler) {
    // A weak_ptr is captured because a shared one would keep the flag alive, and the destroyed
    // case could then no longer be noticed.
    std::weak_ptr<int> alive = m_alive;
    return m_attempt.bind(
        m_attempt.sessionTag(), method,
        [alive, handler = std::move(handler)](const R& result, const tarn::armi::ErrorCode& ec) {
            // The order matters: for a destroyed manager lock() returns null, and || stops before
            // it is dereferenced.
            if (alive.expired() || *alive.lock() != 0) {
                return;  // destroyed or deactivated: the program is ending
            }
            // Tested after the check above, so that errors from links closed by deactivate() are
            // dropped quietly and don't raise an exception.
            if (ec) {
                OSW_ERROR("i/o error: %s", ec.message().c_str());
                // The handler is skipped on an error, so handlers need no error branch for the
                // transport; the exception leaves through the code that runs the completion.
                throw std::runtime_error(std::string("i/o error: ") + ec.message());
            }
            // Must not be empty, as calling an empty std::function throws. A handler may use the
            // manager here, because the check above has just found it alive.
            handler(result);
        });
}
