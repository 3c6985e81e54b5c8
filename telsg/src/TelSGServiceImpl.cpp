/*
 * Keeps the telephone service's picture of modem, SIM and access point, and passes changes on to
 * the clients. Modem events enter at onNadEvent, which hands the larger ones to their own
 * handlers; these read the parcels, update the members and then notify. An access point that is
 * not configured leads to a lookup of predefined settings, whose result comes back later in
 * onPredefinedSettings. m_internetAccessPointSource records where the current access point came
 * from, and subscribe uses it to choose what a new client is sent. Timers and queues share the
 * broker's io service, and m_alive keeps late callbacks from acting after dropTransactions.
 */
#include "telsg/src/TelSGServiceImpl.h"

#include <exception>

#include "debug/OSW_debug.h"
#include "quorlane/RpcServiceBroker.h"
#include "telsg/gen/TelSGEnums.h"
#include "telsg/runtime/AccessPointText.h"
#include "telsg/src/NadRecords.h"
#include "telsg/src/TelSGProviderConnectionSettingServiceImpl.h"
#include "telsg/src/WlanAddresses.h"
#include "util/TimeScale.h"
#include "util/event/SystemEvent.h"

namespace conn = communication::connectivity;
namespace tsg = communication::telephoneSG;
using Events = nad::ConnectionEvents;

namespace {

const int kServerLevel = 6;

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// The name of a roaming permission, also for a value without one.
const char* permissionText(tsg::RoamingPermissionStatus::type value) {
    switch (value) {
        case tsg::RoamingPermissionStatus::UNKNOWN:
            return "UNKNOWN";
        case tsg::RoamingPermissionStatus::NOT_PERMITTED:
            return "NOT_PERMITTED";
        case tsg::RoamingPermissionStatus::PERMITTED:
            return "PERMITTED";
    }
    // Reached only by a number outside the enum, which toTelSG can produce because it casts
    // without checking.
    return "?";
}

// The cast carries the number over, so both enums must give the same permission the same value.
// Reordering one of them would change permissions without a compile error.
tsg::RoamingPermissionStatus::type toTelSG(nad::RoamingPermissionStatus value) {
    return static_cast<tsg::RoamingPermissionStatus::type>(static_cast<int32_t>(value));
}

// Only the listed minutes have a value of their own. Zero is a regular input meaning no limit and
// raises no warning, while a value such as 15 is logged and then also treated as unlimited.
conn::InactivityTimer::type inactivityTimer(int minutes) {
    switch (minutes) {
        case 5:
            return conn::InactivityTimer::FIVE_MINUTES;
        case 10:
            return conn::InactivityTimer::TEN_MINUTES;
        case 20:
            return conn::InactivityTimer::TWENTY_MINUTES;
        case 0:
            return conn::InactivityTimer::UNLIMITED;
        default:
            OSW_debugOut(0,
                         "%s() WARNING: invalid inactivityTimeout value, assuming InactivityTimer::UNLIMITED",
                         "onNadEvent");
            return conn::InactivityTimer::UNLIMITED;
    }
}

// The exponent is a power of two: 10 stands for units of 1024 bytes and 20 for 1024 times that.
// The count itself is not converted, so a value between the steps, such as 15, is passed on as
// KBytes after a warning. The warning argument is the field's name for the log.
conn::DataUnit::type dataUnit(uint8_t exponent, const char* warning) {
    switch (exponent) {
        case 10:
            return conn::DataUnit::KBytes;
        case 20:
            return conn::DataUnit::MBytes;
        case 30:
            return conn::DataUnit::GBytes;
        case 40:
            return conn::DataUnit::RpcBytes;
        default:
            OSW_debugOut(0, "%s() WARNING: invalid value of %s, assuming kBytes", "onNadEvent", warning);
            return conn::DataUnit::KBytes;
    }
}

// "3,5G" is how the modem service writes 3.5G.
conn::MobileNetworkGeneration::type generation(const std::string& text) {
    // The comparison is exact, so case and spaces matter. Any other text, the empty one included,
    // gives UNKNOWN without a warning.
    if (text == "2G")
        return conn::MobileNetworkGeneration::TWO_G;
    if (text == "2.5G" || text == "2,5G")
        return conn::MobileNetworkGeneration::TWO_FIVE_G;
    if (text == "3G")
        return conn::MobileNetworkGeneration::THREE_G;
    if (text == "3.5G" || text == "3,5G")
        return conn::MobileNetworkGeneration::THREE_FIVE_G;
    if (text == "4G")
        return conn::MobileNetworkGeneration::FOUR_G;
    return conn::MobileNetworkGeneration::UNKNOWN;
}

conn::MobileNetworkTechnology::type technology(nad::InternetConnectionNetworkType type) {
    using T = nad::InternetConnectionNetworkType;
    switch (type) {
        case T::CDMA_voiceOnly:
            return conn::MobileNetworkTechnology::CDMA_VOICE;
        case T::CDMA_1xRTT:
            return conn::MobileNetworkTechnology::CDMA_1XRTT_DATA;
        case T::CDMA_EVDO:
            return conn::MobileNetworkTechnology::CDMA_EVDO_DATA;
        case T::LTE:
            return conn::MobileNetworkTechnology::LTE;
        case T::GPRS:
            return conn::MobileNetworkTechnology::GPRS;
        case T::EDGE:
            return conn::MobileNetworkTechnology::EDGE;
        case T::UMTS:
            return conn::MobileNetworkTechnology::UMTS;
        case T::HSPA:
            return conn::MobileNetworkTechnology::HSPA;
        case T::HSPAplus:
            return conn::MobileNetworkTechnology::HSPA_PLUS;
        // Also takes types that exist in the modem's enum but have no counterpart here, so a new
        // one is logged and shown as UNKNOWN until it gets a case.
        default:
            OSW_debugOut(0, "%s() WARNING: invalid mobile network technology", "onNadEvent");
            return conn::MobileNetworkTechnology::UNKNOWN;
    }
}

}  // namespace

TelSGServiceImpl::TelSGServiceImpl(const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
                                   const std::shared_ptr<NadAdapterProxy>& nadAdapterProxy,
                                   const std::shared_ptr<HuAdapterProxy>& huAdapterProxy,
                                   const std::shared_ptr<DiagnosticProxy>& diagnosticProxy,
                                   const std::shared_ptr<WlanConfProxy>& wlanConfProxy,
                                   bool& connectionUserRequest)
    : Processor(broker, nullptr),
      m_connectionUserRequest(connectionUserRequest),
      m_nadAdapterProxy(nadAdapterProxy),
      m_huAdapterProxy(huAdapterProxy),
      m_diagnosticProxy(diagnosticProxy),
      m_wlanConfProxy(wlanConfProxy),
      m_autoConnectTimer(*broker->getDefaultIoService()),
      m_dataVolumeTimer(*broker->getDefaultIoService()),
      m_providerListTimer(*broker->getDefaultIoService()),
      m_networkOperationsQueue(*broker->getDefaultIoService(), *this, "TelSGServiceImpl"),
      m_permissionsQueue(*broker->getDefaultIoService(), *this, "TelSGServiceImpl"),
      m_internetConnectionQueue(*broker->getDefaultIoService(), *this, "TelSGServiceImpl"),
      m_privacyModeQueue(*broker->getDefaultIoService(), *this, "TelSGServiceImpl"),
      m_broker(broker),
      m_nadListener(*this),
      m_wlanListener(*this),
      m_huListener(*this),
      m_disconnectRetry(*broker->getDefaultIoService(), [this] { disconnectAgain(); }),
      m_disconnectingCheck(*broker->getDefaultIoService(), [this] { checkDisconnecting(); }),
      m_dataForbidRetry(*broker->getDefaultIoService(),
                        [this] {
                            // Data and roaming forbids each have their own order, retry and modem
                            // call, so one can fail and be repeated without touching the other.
                            sendForbidAgain(m_dataOrder, m_dataForbidRetry, "setDataConnectionPermission",
                                            &NadAdapterProxy::setDataConnectionPermission);
                        }),
      m_roamingForbidRetry(*broker->getDefaultIoService(),
                           [this] {
                               sendForbidAgain(m_roamingOrder, m_roamingForbidRetry,
                                               "setRoamingDataConnectionPermission",
                                               &NadAdapterProxy::setRoamingDataConnectionPermission);
                           }),
      m_logWriteTrigger(*broker->getDefaultIoService(), std::chrono::seconds(5)) {
    // Registered in the body, after the initializer list, so that an event finds every member
    // already built.
    m_nadAdapterProxy->addServiceListener(&m_nadListener);
    m_huAdapterProxy->addServiceListener(&m_huListener);
    m_wlanConfProxy->addServiceListener(&m_wlanListener);
    readDataVolumeCounter();
}

TelSGServiceImpl::~TelSGServiceImpl() {
    // The proxies are shared and can outlive this object. The listeners are members, so they must
    // be taken off before the members are destroyed, or the proxies would keep pointers to freed
    // memory.
    m_nadAdapterProxy->removeServiceListener(&m_nadListener);
    m_huAdapterProxy->removeServiceListener(&m_huListener);
    m_wlanConfProxy->removeServiceListener(&m_wlanListener);
}

// Only stores the values; nothing is announced or started here. Clients see the new automatic
// connection flag with the next state that is sent to them.
void TelSGServiceImpl::setAutoIapConnectionParams(InternetAutoConnectParams params) {
    m_codingAutoConnectFeatureEnabled = params.codingAutoConnectFeatureEnabled;
    m_codingAutoConnectDefaultEnabled = params.codingAutoConnectDefaultEnabled;
    m_automaticConnectionEstablishmentEnabled = params.automaticConnectionEstablishmentEnabled;
    m_devApnName = params.devApnName;
}

// Stops everything that could still act later: first the timers, then the callbacks guarded by
// m_alive, then the queues with their running and waiting requests.
void TelSGServiceImpl::dropTransactions() {
    m_autoConnectTimer.cancel();
    m_dataVolumeTimer.cancel();
    m_providerListTimer.cancel();
    // Expires the weak pointers held by pending callbacks. A weak pointer taken from the empty
    // m_alive is expired from the start, so an action armed after this does not run either.
    m_alive.reset();
    m_wccConnect = nullptr;
    m_waitingForbid.clear();
    for (Queue* queue :
         {&m_privacyModeQueue, &m_internetConnectionQueue, &m_permissionsQueue, &m_networkOperationsQueue}) {
        queue->dropTransactions();
    }
}

// Starts the timer anew, replacing a wait that is still pending: armed for 5 seconds and armed
// again after 3, the action runs 8 seconds after the first call, before scaling.
void TelSGServiceImpl::arm(Timer& timer, int seconds, void (TelSGServiceImpl::*action)()) {
    timer.cancel();
    timer.expires_from_now(util::scaled(std::chrono::seconds(seconds)));
    std::weak_ptr<char> alive = m_alive;
    timer.async_wait([this, alive, action](const boost::system::error_code& ec) {
        // Both checks are needed. A cancelled wait arrives with an error, but a wait that had
        // already expired when cancel was called arrives without one, and then only m_alive tells
        // that the object has shut down.
        if (!ec && !alive.expired()) {
            (this->*action)();
        }
    });
}

// A roaming link counts as connected. A link that is being taken down does not.
bool TelSGServiceImpl::isConnected() const {
    auto status = static_cast<nad::InternetConnectionStatus>(m_internetConnectionStatus);
    return status == nad::InternetConnectionStatus::connected ||
           status == nad::InternetConnectionStatus::connectedRoaming;
}

// The reply goes out before the state events, so the client has its answer when they arrive.
// Without a modem report since the last reset of m_internetAccessPointValid there is no state to
// send, and the reply is all it gets.
void TelSGServiceImpl::subscribe(int16_t clientID, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() subscribe client %d", "subscribe", clientID);
    respondTo_subscribe(response);
    if (!m_internetAccessPointValid) {
        return;
    }
    // The predefined access point is used only while the modem has none configured. Otherwise
    // source 1 (no predefined match) or 3 (configured) sends the modem's own, and source 0, set by
    // a new SIM report, sends nothing.
    if (!m_internetAccessPoint.isConfigured && m_predefinedInternetAccessPoint.isAutoConfigured) {
        sendAccessPointState(m_predefinedInternetAccessPoint, true, clientID);
    } else if (m_internetAccessPointSource == 1 || m_internetAccessPointSource == 3) {
        sendAccessPointState(m_internetAccessPoint, false, clientID);
    }
}

// Brings one client up to date: the access point first, then the three settings that govern
// connecting. The permissions go out as IDLE and SUCCESS because they report a state and not the
// progress of a request.
void TelSGServiceImpl::sendAccessPointState(const conn::InternetAccessPoint& iap, bool predefined,
                                            int16_t clientID) {
    notifyAccessPoint(iap, predefined, clientID);
    automaticConnectionEstablishmentEnabledChanged(m_automaticConnectionEstablishmentEnabled, clientID, 0);
    roamingDataConnectionPermissionChanged(m_roamingDataConnectionPermission, tsg::TelSGProcessStatus::IDLE,
                                           tsg::TelSGProcessResult::SUCCESS, clientID, 0);
    dataConnectionPermissionChanged(m_dataConnectionPermitted, tsg::TelSGProcessStatus::IDLE,
                                    tsg::TelSGProcessResult::SUCCESS, clientID, 0);
}

void TelSGServiceImpl::notifyAccessPoint(const conn::InternetAccessPoint& iap, bool predefined,
                                         int16_t clientID) {
    // The text form masks the password and the user id.
    for (const std::string& line : toMultinineString(iap)) {
        OSW_debugOut(0,
                     predefined ? "TelSGServiceImpl::%s() notifyInternetAccessPointChanged(Predefined iap=%s)"
                                : "TelSGServiceImpl::%s() notifyInternetAccessPointChanged(iap=%s)",
                     "notifyInternetAccessPointChanged", line.c_str());
    }
    // The predefined argument only picks the log text. Clients recognise a predefined access point
    // by its content, not by the flag sent here, which is false in both cases.
    notifyInternetAccessPointChanged(iap, false, clientID, 0);
}

void TelSGServiceImpl::unsubscribe(int16_t clientID, const Deferred& response, const Context&) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() unsubscribe client %d", "unsubscribe", clientID);
    respondTo_unsubscribe(response);
    m_internetAccessPointValid = false;
}

// Takes the modem's connection events and ignores other classes. The handlers read their parcels
// inside the try block, so a missing or wrongly typed parcel ends the handling of that one event
// and nothing else.
void TelSGServiceImpl::onNadEvent(const util::Event& event) {
    if (event.getClassId() != 8) {
        return;
    }
    const auto* connEv = dynamic_cast<const nad::ConnectionEvent*>(&event);
    // Class 8 promises a ConnectionEvent. The check has to stay ahead of the next line, which
    // dereferences the pointer.
    OSW_ASSERT(connEv != nullptr);
    const util::ParcelCollection& p = connEv->getParcels();
    try {
        switch (connEv->getEventId()) {
            case Events::EventIdInternetConnectionStatus:
                m_internetConnectionStatus =
                    static_cast<uint8_t>(p.get<nad::InternetConnectionStatus>("status"));
                // A roaming link being taken down still roams (a connect the peer asked meanwhile
                // used to be taken for one at home).
                if (m_internetConnectionStatus !=
                    static_cast<uint8_t>(nad::InternetConnectionStatus::disconnecting)) {
                    // For the reports connectedRoaming, disconnecting and 0 in turn, m_roamingLink
                    // is true, still true, and then false.
                    m_roamingLink = m_internetConnectionStatus ==
                                    static_cast<uint8_t>(nad::InternetConnectionStatus::connectedRoaming);
                }
                OSW_debugOut(
                    0,
                    "TelSGServiceImpl::%s() EventIdInternetConnectionStatus: m_internetConnectionStatus: %u",
                    "onNadEvent", static_cast<unsigned>(m_internetConnectionStatus));
                // Cancelling completes the pending wait at once, so the provider list need not sit
                // out its full delay once the link is down. The seen flag keeps a repeated status
                // 0 from cancelling the timer again.
                if (m_internetConnectionStatus == 0 && m_providerListWaitsForDisconnect &&
                    !m_providerListDisconnectSeen) {
                    m_providerListDisconnectSeen = true;
                    m_providerListTimer.cancel();
                }
                // A link down ends the retries of a disconnect; one that comes up by the modem's
                // report alone used to stay unchecked.
                if (!linkMayBeUp()) {
                    m_disconnectRetry.succeeded();
                }
                // Comes after the status and m_roamingLink are updated, because the check has to
                // judge the link as it is now.
                checkPermission();
                break;
            case Events::EventIdInternetAccessPointChanged:
                onInternetAccessPointChanged(*connEv);
                break;
            case Events::EventIdUssdCodeResult: {
                const std::string& result = p.get<std::string>("ussdResult");
                OSW_debugOut(0, "TelSGServiceImpl::%s() ussdCodeResultNotification ( ussdResult=%s )",
                             "onNadEvent", result.c_str());
                ussdCodeResultNotification(result, 0, 0);
                break;
            }
            case Events::EventIdSimIdReady:
                onSimIdReady(*connEv);
                break;
            case Events::EventIdDataConnectionPermissionsReady:
                onDataConnectionPermissionsReady(*connEv);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        // The other listeners of the event still see it.
        OSW_ERROR("malformed modem event %d ignored: %s", static_cast<int>(connEv->getEventId()), e.what());
    }
}

void TelSGServiceImpl::onDataConnectionPermissionsReady(const nad::ConnectionEvent& event) {
    const util::ParcelCollection& p = event.getParcels();
    // The three parcels are read before any member changes, so a malformed event leaves the
    // permissions alone. The spelling of the keys is part of the event and must match its sender.
    bool permitted = p.get<bool>("dataConnectionPermition");
    auto roaming = toTelSG(p.get<nad::RoamingPermissionStatus>("roamingDataConnectionPermition"));
    auto networkRoaming = toTelSG(p.get<nad::RoamingPermissionStatus>("networkRoamingPermission"));
    // Never undoes a forbid of the driver (it used to undo one whose call had failed).
    m_dataOrder.reported(telsg::toPermission(permitted));
    m_roamingOrder.reported(roaming);
    // Has to run before the notifications: they send the members, which reflect the driver's
    // orders as well as the modem's report, and not the values just read. The network's roaming
    // permission is passed on as reported.
    recomputePermissions();
    OSW_debugOut(0, "TelSGServiceImpl::%s() networkRoamingPermissionChanged(%s)", "onNadEvent",
                 permissionText(networkRoaming));
    networkRoamingPermissionChanged(networkRoaming, tsg::TelSGProcessStatus::IDLE,
                                    tsg::TelSGProcessResult::SUCCESS, 0, 0);
    OSW_debugOut(0, "TelSGServiceImpl::%s() dataConnectionPermissionChanged(%u)", "onNadEvent",
                 static_cast<unsigned>(m_dataConnectionPermitted));
    dataConnectionPermissionChanged(m_dataConnectionPermitted, tsg::TelSGProcessStatus::IDLE,
                                    tsg::TelSGProcessResult::SUCCESS, 0, 0);
    OSW_debugOut(0, "TelSGServiceImpl::%s() roamingDataConnectionPermissionChanged(%s)", "onNadEvent",
                 permissionText(m_roamingDataConnectionPermission));
    roamingDataConnectionPermissionChanged(m_roamingDataConnectionPermission, tsg::TelSGProcessStatus::IDLE,
                                           tsg::TelSGProcessResult::SUCCESS, 0, 0);
    // A forbid it does not hold goes to it again.
    resendForbids();
    checkPermission();
}

// Turns the modem's report into m_internetAccessPoint and decides which access point the clients
// are shown: the modem's own when it is configured, otherwise a predefined one for the home
// network. The predefined one is taken from memory or looked up, and in the second case the
// clients hear of it later.
void TelSGServiceImpl::onInternetAccessPointChanged(const nad::ConnectionEvent& event) {
    const util::ParcelCollection& p = event.getParcels();
    // Every value is read before anything changes: a malformed report changes nothing.
    uint16_t mnc = p.get<uint16_t>("mnc");
    uint16_t mcc = p.get<uint16_t>("mcc");
    uint16_t homeMnc = p.get<uint16_t>("homeMnc");
    uint16_t homeMcc = p.get<uint16_t>("homeMcc");
    bool apConnected = p.get<bool>("isConnected");
    bool isAvailable = p.get<bool>("isAvailable");
    const auto& config =
        p.get<NadAdapterInterface::ProviderConnectionConfiguration>("connectionConfiguration");
    conn::InternetAccessPoint iap;
    iap.accessPointID = config.iapID;
    iap.deviceName = "";
    iap.deviceType = {conn::AccessPointDeviceType::TEL_SG};
    iap.connectionState =
        apConnected ? conn::DeviceConnectionState::CONNECTED : conn::DeviceConnectionState::NOT_CONNECTED;
    iap.deviceID = p.get<std::string>("deviceId");
    iap.connectionSettings = getConnectionSettings(event);
    iap.isAvailable = isAvailable;
    iap.isConfigured = p.get<bool>("isConfigured");
    iap.priority = -1;
    iap.inactivityTimer = inactivityTimer(p.get<int>("inactivityTimeout"));
    const auto& counter = p.get<nad::DataVolumeCounter>("dataVolumeCounter");
    iap.dataVolumeCounter.transmittedData = static_cast<double>(counter.transmittedData);
    iap.dataVolumeCounter.receivedData = static_cast<double>(counter.receivedData);
    iap.dataVolumeCounter.transmittedDataUnit =
        dataUnit(counter.transmittedDataUnitExponent, "m_transmittedDataUnitExponent");
    iap.dataVolumeCounter.receivedDataUnit =
        dataUnit(counter.receivedDataUnitExponent, "m_receivedDataUnitExponent");
    // Marks both amounts and both units of the counter as set.
    iap.dataVolumeCounter.isset = {true, true, true, true};
    iap.onlineTime = 0;
    iap.isAlwaysConnect = p.get<bool>("alwaysConnectAutomatically");
    iap.deviceTypeInUse = conn::AccessPointDeviceType::TEL_SG;
    // Marked as set further down although it is empty, so it counts as an empty list and not as a
    // missing one.
    iap.dataPlanInformation.clear();
    iap.isRoaming = p.get<bool>("isRoaming");
    iap.mobileNetwork.generation = generation(p.get<std::string>("mobileNetworkGeneration"));
    iap.mobileNetwork.technology =
        technology(p.get<nad::InternetConnectionNetworkType>("mobileNetworkTechnology"));
    iap.mobileNetwork.isset.generation = iap.mobileNetwork.isset.technology = true;
    iap.isUserConfirmed = false;
    iap.isAutoConfigured = p.get<bool>("isAutoConfigured");
    // Every field assigned above is marked here. A field added to the report needs its flag too,
    // or it does not count as given.
    auto& s = iap.isset;
    s.accessPointID = s.deviceName = s.deviceType = s.connectionState = s.deviceID = s.connectionSettings =
        s.isAvailable = s.isConfigured = s.priority = s.inactivityTimer = s.dataVolumeCounter = s.onlineTime =
            s.isAlwaysConnect = s.deviceTypeInUse = s.dataPlanInformation = s.isRoaming = s.mobileNetwork =
                s.isUserConfirmed = s.isAutoConfigured = true;

    // From here on the members change. All parcels have been read by now, so the report can no
    // longer fail halfway.
    m_networkMnc = mnc;
    m_networkMcc = mcc;
    m_homeMnc = homeMnc;
    m_homeMcc = homeMcc;
    OSW_debugOut(0,
                 "%s() EventIdInternetAccessPointChanged: mcc:%03u, mnc: %02u, mccHome:%03u, mncHome: %02u, "
                 "isAvailable: %u",
                 "onNadEvent", mcc, mnc, homeMcc, homeMnc, static_cast<unsigned>(isAvailable));
    // Replaces the whole record, including fields that setInternetAccessPoint stored earlier: the
    // modem's report has the last word.
    m_internetAccessPoint = iap;
    OSW_debugOut(0,
                 "%s() EventIdInternetAccessPointChanged: mnc:%02u, mcc: %03u, mncHome:%03u, mccHome: %02u, "
                 "isConfigured: %u, isAvailable: %u , apnNamesize: %u, ",
                 "onNadEvent", mnc, mcc, homeMnc, homeMcc, static_cast<unsigned>(iap.isConfigured),
                 static_cast<unsigned>(isAvailable),
                 static_cast<unsigned>(iap.connectionSettings.accessPointName.size()));
    OSW_debugOut(0, "%s() EventIdInternetAccessPointChanged: coding:%u, m_connectionUserRequest: %02u, ",
                 "onNadEvent", static_cast<unsigned>(m_codingAutoConnectFeatureEnabled),
                 static_cast<unsigned>(m_connectionUserRequest));

    bool usePredefined = false;
    uint16_t lookupMcc = 0;
    uint16_t lookupMnc = 0;
    // Zero counts as not known. If the home network is missing and the SIM is not roaming, the
    // current network must be the home one: with mcc 262, mnc 1 and home 0/0, the home becomes
    // 262/1 and the lookup uses it. Home values come anew with each report, so this is decided
    // again every time.
    if (!iap.isRoaming && mcc != 0 && mnc != 0 && m_homeMcc == 0 && m_homeMnc == 0) {
        m_homeMcc = mcc;
        m_homeMnc = mnc;
        usePredefined = !iap.isConfigured;
        lookupMcc = mcc;
        lookupMnc = mnc;
    } else if (!iap.isConfigured) {
        // Also covers roaming: the lookup goes by the home network and not the visited one, since
        // the access point belongs to the SIM's provider.
        if (m_homeMcc != 0 && m_homeMnc != 0) {
            usePredefined = true;
            lookupMcc = m_homeMcc;
            lookupMnc = m_homeMnc;
        } else {
            // With no home network there is nothing to look up, so the last known choice is
            // announced again. Under source 0 or 2 without a predefined access point the clients
            // hear nothing.
            if (m_predefinedInternetAccessPoint.isAutoConfigured) {
                notifyAccessPoint(m_predefinedInternetAccessPoint, true, 0);
            } else if (m_internetAccessPointSource == 1 || m_internetAccessPointSource == 3) {
                notifyAccessPoint(m_internetAccessPoint, false, 0);
            }
        }
    }
    // The flag is raised on the member after it was copied from the report, so clients see a
    // configured access point as auto-configured whatever the modem said.
    if (iap.isConfigured) {
        m_internetAccessPointSource = 3;
        m_internetAccessPoint.isAutoConfigured = true;
        m_internetAccessPoint.isset.isAutoConfigured = true;
        notifyAccessPoint(m_internetAccessPoint, false, 0);
    } else if (usePredefined) {
        // A predefined access point found earlier is reused without another lookup. It stays in
        // use until onSimIdReady clears its isAutoConfigured flag.
        if (m_predefinedInternetAccessPoint.isAutoConfigured) {
            notifyAccessPoint(m_predefinedInternetAccessPoint, true, 0);
        } else if (m_providerConnectionSettingService) {
            // The result arrives in a later turn of the loop, when this object may already have
            // shut down, so the callback checks m_alive before it touches any member.
            std::weak_ptr<char> alive = m_alive;
            m_providerConnectionSettingService->findConnectionSettingsForNetwork(
                lookupMcc, lookupMnc,
                [this, alive](const std::vector<conn::ProviderConnectionSetting>& found) {
                    if (!alive.expired()) {
                        onPredefinedSettings(found);
                    }
                });
        }
    }

    // From now on subscribe sends the state along with its reply. If a lookup is still running and
    // the source is 0, a new client gets nothing until the result is in.
    m_internetAccessPointValid = true;
    // Also a link being made (only a connected one used to be checked).
    checkPermission();
}

// Receives the lookup's result. When several settings match, the first one is taken.
void TelSGServiceImpl::onPredefinedSettings(const std::vector<conn::ProviderConnectionSetting>& found) {
    if (found.empty()) {
        // Nothing is announced for an empty result. Source 1 makes a later subscribe send
        // m_internetAccessPoint as the modem reported it.
        m_internetAccessPointSource = 1;
        return;
    }
    // The copy supplies everything the lookup does not know, such as the device id and the mobile
    // network. It must come before the lines below, which replace the connection settings and mark
    // the result as predefined.
    m_predefinedInternetAccessPoint = m_internetAccessPoint;
    m_predefinedInternetAccessPoint.connectionSettings = found.front();
    m_predefinedInternetAccessPoint.isset.connectionSettings = true;
    m_predefinedInternetAccessPoint.isAutoConfigured = true;
    m_predefinedInternetAccessPoint.isset.isAutoConfigured = true;
    m_internetAccessPointSource = 2;
    notifyAccessPoint(m_predefinedInternetAccessPoint, true, 0);
    OSW_debugOut(0, "TelSGServiceImpl::%s() automaticConnectionEstablishmentEnabledChanged(%u)",
                 "findConnectionSettingsForNetwork",
                 static_cast<unsigned>(m_automaticConnectionEstablishmentEnabled));
    automaticConnectionEstablishmentEnabledChanged(m_automaticConnectionEstablishmentEnabled, 0, 0);
}

// Forgets what belonged to the previous SIM or network registration. Network, home network, source
// and predefined access point are reset on every report, but the data counters restart only when
// the identity differs, so the same SIM reporting again keeps its volume.
void TelSGServiceImpl::onSimIdReady(const nad::ConnectionEvent& event) {
    OSW_debugOut(0, "TelSGServiceImpl::%s() EventIdSimIdReady", "onNadEvent");
    const std::string& identity = event.getParcels().get<std::string>("identity");
    m_networkProviderList.clear();
    m_connectionUserRequest = false;
    m_internetAccessPointValid = false;
    // Clearing the flag is enough to retire the predefined access point, because every use of it
    // checks isAutoConfigured first.
    m_predefinedInternetAccessPoint.isAutoConfigured = false;
    m_predefinedInternetAccessPoint.isset.isAutoConfigured = true;
    m_networkMnc = m_networkMcc = m_homeMcc = m_homeMnc = 0;
    m_internetAccessPointSource = 0;
    if (identity != m_simIdentity) {
        // Stored before the counters are reset, so that the next report of the same SIM leaves
        // them running.
        m_simIdentity = identity;
        m_mobileDataCounter.startCounters();
        m_dataVolumeCounter.transmittedData = 0;
        m_dataVolumeCounter.receivedData = 0;
        m_dataVolumeCounter.receivedDataUnit = conn::DataUnit::KBytes;
        m_dataVolumeCounter.isset.transmittedData = m_dataVolumeCounter.isset.receivedData =
            m_dataVolumeCounter.isset.receivedDataUnit = true;
    }
    OSW_debugOut(0, "%s() Set delay to triger autoconnect", "onNadEvent");
    // Connecting waits so that the reports following the SIM's can arrive first. Another SIM
    // report within the delay starts it over.
    arm(m_autoConnectTimer, 5, &TelSGServiceImpl::autoconnectInternet);
    // Ends the provider list's wait early, as a link going down does in onNadEvent.
    if (m_providerListWaitsForDisconnect) {
        m_providerListTimer.cancel();
    }
}

void TelSGServiceImpl::onHuServiceEvent(const util::Event& event) {
    if (event.getClassId() != 25) {
        return;
    }
    const auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
    OSW_ASSERT(sysEv);
    // Events this object sent itself are skipped, so a privacy mode change made here is not
    // announced a second time.
    if (sysEv->getOrigin() == this || sysEv->getSystemEventId() != util::SystemEvents::privacyMode) {
        return;
    }
    try {
        bool mode = sysEv->getParcels().get<bool>("mode");
        OSW_debugOut(0, "TelSGServiceImpl::%s() privacyModeChanged (isEnabled=%s, clientID=%d)",
                     "onHuServiceEvent", boolText(mode), 0);
        privacyModeChanged(mode, 0, 0);
    } catch (const std::exception& e) {
        OSW_ERROR("malformed privacy mode event ignored: %s", e.what());
    }
}

// Opens the service to WLAN clients while the WLAN is connected and closes it afterwards. Other
// event codes change nothing.
void TelSGServiceImpl::onWlanServiceEvent(WlanConfInterface::Event code) {
    try {
        if (code == WlanConfInterface::Connected) {
            OSW_debugOut(0, "TelSGServiceImpl::%s() TelSGServiceImpl WlanConnected", "onWlanServiceEvent");
            m_broker->addTcpServer(quorlane::utility::RpcIPAddress(telsg::wlanServerAddress()),
                                   telsg::kWlanPort, true, kServerLevel);
        } else if (code == WlanConfInterface::Disconnected) {
            OSW_debugOut(0, "TelSGServiceImpl::%s() TelSGServiceImpl WlanDisconnected", "onWlanServiceEvent");
            // Takes no address, so removal does not depend on the server having been added: a
            // disconnect without an earlier connect goes the same way.
            m_broker->removeAllServers();
        }
    } catch (const std::exception& e) {
        // The WCC client listens to the same event.
        OSW_ERROR("TCP server on %s:%u not changed: %s", telsg::wlanServerAddress(),
                  static_cast<unsigned>(telsg::kWlanPort), e.what());
    }
}
