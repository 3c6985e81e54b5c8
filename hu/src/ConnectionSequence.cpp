// The connection of one device: settings, phone link, service search, mode, then HF, PBAP and
// MAP through the routers, the result and its retries.
#include <algorithm>
#include <cstdio>

#include "debug/OSW_debug.h"
#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/HfgAudioRouter.h"
#include "proxies/NadEvents.h"
#include "tarn/armi/CallQueueFull.h"

namespace {

using bt::SdpServiceClass;
using util::ConnectionMode;
using util::ConnectionState;

// Routers and link calls report these raw status values; a result that is neither kSuccess nor
// kPending is handled as a failure throughout the sequence.
constexpr unsigned long kSuccess = 0;
constexpr unsigned long kPending = 2;
// Compared with the error code in onDeviceConnected, where it is the one code that earns another
// attempt by itself.
constexpr uint8_t kPageTimeout = 4;

// SimAccess is searched for but never queued as a profile: its presence only lets
// onPhoneSupportedServices switch SAP on for a phone that is not paired yet.
const std::vector<SdpServiceClass> kSearchedServices = {
    SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer,
    SdpServiceClass::SimAccess};
// The order is the connection order. HF has to stay first, because its failure empties the queue
// and so keeps PBAP and MAP from being tried.
const std::vector<SdpServiceClass> kProfileServices = {
    SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer};

bool isNadAddress(const bt::BtAddress& address) {
    return address.isZero() || address.isTarnPoolAddress();
}

}  // namespace

// Starts a fresh request and its retry budget. Retries go straight to connectDeviceByAddress, so
// the counter reset here survives them. tries is the total number of attempts: with 3, page
// timeouts raise the counter to 1 and 2 and each starts another attempt, while the third gives 3 >
// 3, which is false, and the failure is reported. 0 and 1 both mean a single attempt.
util::Status ConnectionManagerVexo55::connectDevice(const bt::BtAddress& address, uint8_t tries) {
    util::Status result = util::Status::failed;
    // A running attempt is left alone, budget included. Otherwise auto-connect is switched off
    // first, since onDeviceConnected would hand a failure to the auto-connect logic instead of
    // counting these tries.
    if (m_devConnState == ConnectionState::disconnected) {
        m_isAutoConnActive = false;
        m_autoConnDeactivationPending = false;
        m_autoConnWaitForCycle = false;
        m_autoConnTimer.stop();
        m_connCounter = 0;
        m_connTries = tries;
        result = connectDeviceByAddress(address);
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%s] addr[%s],tries[%d]", __func__, util::toString(result),
                 address.toString().c_str(), tries);
    return result;
}

// Common start for a request, an incoming HF link and a retry. A return of pending means the
// outcome comes later through onDeviceConnected or has already gone through it; failed means
// nothing was started and no result is emitted from here, so the caller has to deal with it.
util::Status ConnectionManagerVexo55::connectDeviceByAddress(const bt::BtAddress& address) {
    if (m_devConnState != ConnectionState::disconnected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() Device current connection status[%s]", __func__,
                     util::toString(m_devConnState));
        return util::Status::failed;
    }
    // A new attempt: whatever an earlier one still has outstanding is no longer its business.
    m_attempt.newSession();
    // Everything below belongs to one attempt and must be reset before branching, because the SIM
    // path can run far into the sequence within this same call. A field added for a single attempt
    // needs its reset here too, or a retry would start with the old value.
    m_cmgrDisconnecting = false;
    m_rsapReadinessRequested = false;
    m_rsapClientWait.leave();
    m_rsapClientAsks = 0;
    m_aclWasUp = false;
    m_aclConnected = false;
    // Replies and events are matched against m_devAddress, so it has to be set before any request
    // goes out.
    m_devAddress = address;
    m_devName.clear();
    m_deviceServices.clear();
    m_phoneSupportedServices.clear();
    m_servicesToConnect.clear();
    m_connSimId.clear();
    m_phoneSettings.clear();
    m_connectionBroken = false;
    m_rsapClientConnProblem = false;
    m_rsapConnBroken = false;
    m_aclDiscErrCode = 0;
    m_hfConnectedNotified = false;
    m_aclConnectingNotified = false;
    // PBAP and MAP may not connect by trigger while the sequence runs; onDeviceConnected allows it
    // again once the device is connected.
    m_pbapRouter.allowConnectionByTrigger(false);
    m_mapRouter.allowConnectionByTrigger(false);

    util::Status result = util::Status::failed;
    // The kind of address picks the path: a pool address needs the nad mode and goes through the
    // local SIM, and other addresses need the phone mode. A mode that is not enabled leaves the
    // result at failed and the state at disconnected.
    if (address.isTarnPoolAddress()) {
        if (hasMode(ConnectionMode::nad)) {
            result = connectBySimAddress(address);
        } else {
            OSW_debugOut(0, "ConnMngVexo55::%s() nad connection not allowed", __func__);
        }
    } else if (hasMode(ConnectionMode::phone)) {
        result = connectByPhoneAddress(address);
    } else {
        OSW_debugOut(0, "ConnMngVexo55::%s() phone connection not allowed", __func__);
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%s] addr[%s],tries[%d],count[%d]", __func__, util::toString(result),
                 address.toString().c_str(), m_connTries, m_connCounter);
    if (result == util::Status::pending) {
        emitDeviceConnecting(address, isNadAddress(address), false);
    }
    return result;
}

// Connects to the NAD alone, using the local SIM. There is no link setup or service search on this
// path; the profile services are queued as a fixed set and connected at once. It returns pending
// even when a check fails, as the failure is reported through onDeviceConnected.
util::Status ConnectionManagerVexo55::connectBySimAddress(const bt::BtAddress& address) {
    m_connMode = ConnectionMode::nad;
    m_devConnState = ConnectionState::connecting;
    if (m_localSimPresence != nad::SimPresence::yes) {
        OSW_debugOut(0, "ConnMngVexo55::%s() no local SIM card inserted", __func__);
        // The state goes back to disconnected before the result is reported, because
        // connectDeviceByAddress refuses to start from any other state. The other refusals below
        // keep the same order.
        m_devConnState = ConnectionState::disconnected;
        onDeviceConnected(util::Status::failed, 0);
    } else if (m_localSimId.size() < 2) {
        OSW_debugOut(0, "ConnMngVexo55::%s() no local SIM id", __func__);
        m_devConnState = ConnectionState::disconnected;
        onDeviceConnected(util::Status::failed, 0);
    } else {
        m_connSimId = m_localSimId;
        // An address that stands for any SIM is replaced by the one built from the local SIM id. A
        // pool address made for a particular SIM is kept and must match the local id in the next
        // check, or the attempt fails.
        if (m_devAddress.anyAddressOfSimId()) {
            m_devAddress.setFromSimId(m_localSimId);
            OSW_debugOut(0, "ConnMngVexo55::%s() connection to any SIM address", __func__);
        }
        if (m_devAddress.adddressOfSimId(m_localSimId)) {
            OSW_debugOut(0, "ConnMngVexo55::%s() btaddr base on local SIM id", __func__);
            composeNadServices();
            processDevConnection();
        } else {
            OSW_debugOut(0, "ConnMngVexo55::%s() btaddr is not created base on local SIM id", __func__);
            m_devConnState = ConnectionState::disconnected;
            onDeviceConnected(util::Status::failed, 0);
        }
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%s] addr: %s", __func__, util::toString(util::Status::pending),
                 address.toString().c_str());
    return util::Status::pending;
}

util::Status ConnectionManagerVexo55::connectByPhoneAddress(const bt::BtAddress& address) {
    // Set before the request, since onPhoneSettings drops a reply that finds the state other than
    // connecting. The busy branch has to take it back, or later requests would be refused as
    // already running.
    m_devConnState = ConnectionState::connecting;
    m_connMode = ConnectionMode::phone;
    // A phone adapter that answers nothing more cannot take the connection.
    const bool taken = tarn::armi::refuseWhenBusy(
        [&] { requestPhoneSettings(address); },
        [&] {
            OSW_debugOut(0, "ConnMngVexo55::%s() phone adapter busy - not taken", __func__);
            m_devConnState = ConnectionState::disconnected;
        });
    // Here the failure is only returned, without onDeviceConnected. When the caller is the retry
    // in onDeviceConnected, it falls through and emits the failed result itself.
    if (!taken) {
        return util::Status::failed;
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() [%s] addr: %s", __func__, util::toString(util::Status::pending),
                 address.toString().c_str());
    return util::Status::pending;
}

void ConnectionManagerVexo55::requestPhoneSettings(const bt::BtAddress& address) {
    m_phoneAdapter.proxy()->getDeviceSettings(
        address.toString(), reply<PhoneAdapterInterface::SettingsResult>(
                                "getDeviceSettings", [this](const PhoneAdapterInterface::SettingsResult& r) {
                                    // Inside a lambda __func__ would give the name of the call
                                    // operator, so the log line gets the method name as a literal.
                                    // The other reply handlers do the same.
                                    OSW_debugOut(1,
                                                 "ConnMngVexo55::%s() getDeviceSettings[%s], addr[%s], "
                                                 "settings[%s]",
                                                 "requestPhoneSettings", util::toString(std::get<2>(r)),
                                                 std::get<0>(r).c_str(), std::get<1>(r).toString().c_str());
                                    onPhoneSettings(r);
                                }));
}

// Second step of the phone path: the stored settings decide whether a SIM can take part, then the
// CMGR link is requested. An unknown phone carries on with empty settings, any other error ends
// the attempt, and success fills m_phoneSettings.
void ConnectionManagerVexo55::onPhoneSettings(const PhoneAdapterInterface::SettingsResult& settings) {
    const util::Status status = std::get<2>(settings);
    // The attempt may have ended or moved to another device while the request was out, and such a
    // reply must not open a link.
    if (m_devConnState != ConnectionState::connecting ||
        bt::BtAddress::fromString(std::get<0>(settings)) != m_devAddress) {
        OSW_debugOut(0, "ConnMngVexo55::%s() reply of an abandoned connection", __func__);
        return;
    }
    if (status == util::Status::deviceNotFound) {
        OSW_debugOut(0, "ConnMngVexo55::%s() phone not paired yet", __func__);
        // Not an error. The flag lasts until onDeviceConnected clears it and lets the first
        // connection use SAP if the phone offers it.
        m_phoneNotPaired = true;
    } else if (status != util::Status::success) {
        OSW_debugOut(0, "ConnMngVexo55::%s() phone settings not found", __func__);
        m_devConnState = ConnectionState::disconnected;
        onDeviceConnected(util::Status::failed, 0);
        return;
    } else {
        m_phoneSettings = std::get<1>(settings);
        const std::string& simId = m_phoneSettings.getSimId();
        // This only prepares m_connSimId; the mode is chosen later in
        // processPhoneSupportedServices. Where the NAD cannot be used, m_connSimId stays empty and
        // cannot equal the linked id, which is not empty here. So the attempt goes on with the
        // phone only instead of failing.
        if (m_phoneSettings.getUseAsContactSource() && !simId.empty()) {
            OSW_debugOut(0, "ConnMngVexo55::%s() phone linked with SIM card[%s]", __func__, simId.c_str());
            if (!hasMode(ConnectionMode::nad)) {
                OSW_debugOut(0, "ConnMngVexo55::%s() nad connection not allowed - connection only to phone",
                             __func__);
            } else if (m_localSimPresence != nad::SimPresence::yes) {
                OSW_debugOut(0, "ConnMngVexo55::%s() linked SIM not present - connection only to phone",
                             __func__);
            } else if (m_localSimId.size() < 2) {
                OSW_debugOut(0, "ConnMngVexo55::%s() linked SIM id not available - connection only to phone",
                             __func__);
            } else {
                // The local id is stored even when it differs from the linked one, because the ids
                // are compared again later. With a link to "1111" and a local SIM "2222",
                // m_connSimId becomes "2222", the later comparison fails and the mode ends as
                // phone.
                m_connSimId = m_localSimId;
                if (m_connSimId == simId) {
                    OSW_debugOut(0, "ConnMngVexo55::%s() linked SIM card available", __func__);
                } else {
                    OSW_debugOut(
                        0,
                        "ConnMngVexo55::%s() linked SIM id and local SIM id not equal - connection only to "
                        "phone",
                        __func__);
                }
            }
        }
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() establishing CMGR connection to phone", __func__);
    // Must come before the request: onPhConnectionEvent ignores a CMGR Connected event unless this
    // state is connecting.
    m_cmgrState = ConnectionState::connecting;
    m_phoneAdapter.proxy()->connectDevice(
        m_devAddress, reply<unsigned long>("connectDevice", [this](const unsigned long& linkStatus) {
            OSW_debugOut(1, "ConnMngVexo55::%s() connectDevice(CMGR)[%s]", "connectPhoneCmgrLink",
                         bt::btStatusToString(linkStatus));
            if (m_devConnState == ConnectionState::disconnected) {
                return;
            }
            // A pending reply needs no action, since the outcome then comes as a CMGR event
            // through onPhConnectionEvent. A final status in the reply is handled right here.
            if (linkStatus == kSuccess) {
                onPhoneCmgrConnected();
            } else if (linkStatus != kPending) {
                onPhoneCmgrDisconnected(linkStatus, 0);
            }
        }));
}

// The link is up, so the service search can start. The state leaves connecting at once, which
// makes onPhConnectionEvent drop a later Connected event for the same link.
void ConnectionManagerVexo55::onPhoneCmgrConnected() {
    OSW_debugOut(0, "ConnMngVexo55::%s() ", __func__);
    m_cmgrState = ConnectionState::connected;
    m_aclConnected = true;
    m_aclWasUp = true;
    m_aclConnectingNotified = true;
    emitDeviceConnecting(m_devAddress, false, true);
    // A copy for the reply handler, which compares it with m_devAddress to notice that the device
    // has changed in the meantime.
    const bt::BtAddress address = m_devAddress;
    m_phoneAdapter.proxy()->searchServices(
        address, kSearchedServices,
        reply<PhoneAdapterInterface::ServicesResult>(
            "searchServices", [this, address](const PhoneAdapterInterface::ServicesResult& r) {
                std::string classes;
                for (auto c : r.second) {
                    classes += std::string(bt::toString(c)) + " ";
                }
                OSW_debugOut(1, "ConnMngVexo55::%s() searchServices[%s], supported services:[%s]",
                             "requestPhoneSupportedServices", bt::btStatusToString(r.first), classes.c_str());
                if (address != m_devAddress || m_devConnState == ConnectionState::disconnected) {
                    return;
                }
                // A failed search is passed on as an empty list and so ends like a phone without
                // services: the link is taken down.
                onPhoneSupportedServices(r.first == kSuccess ? r.second : std::vector<SdpServiceClass>{});
            }));
}

// Goes on to the mode choice only with an unbroken connection and at least one service. Otherwise
// it gives up the CMGR link, and onPhoneCmgrDisconnected takes over from there.
void ConnectionManagerVexo55::onPhoneSupportedServices(const std::vector<SdpServiceClass>& services) {
    if (m_connectionBroken) {
        OSW_debugOut(0, "ConnMngVexo55::%s() connection broken", __func__);
        m_servicesToConnect.clear();
    } else if (!services.empty()) {
        // An unpaired phone has no stored choice about SAP, so offering SimAccess is enough to
        // switch it on for this connection.
        if (m_phoneNotPaired && isServiceAvailable(services, SdpServiceClass::SimAccess)) {
            OSW_debugOut(0, "ConnMngVexo55::%s() first phone connection with sap", __func__);
            m_phoneSettings.setUseSap(true);
        }
        processPhoneSupportedServices(services);
        return;
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() no supported services or connection broken - force disconnect",
                 __func__);
    disconnectPhoneCmgrLink(m_devAddress, [this](unsigned long status) {
        // Pending means the link is still going down; its end then arrives as a Disconnected
        // event.
        if (status != kPending) {
            onPhoneCmgrDisconnected(status, 0);
        }
    });
}

// Tells whether the phone is the contact source for the very SIM in use. connectNextService passes
// the answer to the HF router as the phone being required in a combined connection.
bool ConnectionManagerVexo55::phoneLinkedToConnSim() const {
    return m_phoneSettings.getUseAsContactSource() && m_phoneSettings.getSimId() == m_connSimId;
}

// Chooses the mode, and the order of the tests matters. Without nad support it is phone only. A
// contact source phone gets the combined mode if its SIM id equals m_connSimId, and otherwise
// phone only, even with SAP switched on. SAP is considered just for phones that are not a contact
// source.
void ConnectionManagerVexo55::processPhoneSupportedServices(const std::vector<SdpServiceClass>& services) {
    m_phoneSupportedServices = services;
    if (!hasMode(ConnectionMode::nad)) {
        OSW_debugOut(0, "ConnMngVexo55::%s() no nad support", __func__);
    } else if (m_phoneSettings.getUseAsContactSource()) {
        if (m_phoneSettings.getSimId() == m_connSimId) {
            OSW_debugOut(0, "ConnMngVexo55::%s() connection to PH and NAD with local SIM", __func__);
            m_connMode = ConnectionMode::phoneAndNad;
            composeNadServices();
            processDevConnection();
            return;
        }
    } else if (m_phoneSettings.getUseSap()) {
        OSW_debugOut(0, "ConnMngVexo55::%s() connection to PH and NAD with remote SIM", __func__);
        m_connMode = ConnectionMode::phoneAndNad;
        // The readiness answer can come after this object is gone. The weak pointer is captured
        // beside this and tested before this is used.
        std::weak_ptr<int> alive = m_alive;
        requestRsapReadiness([this, alive](bool ready) {
            if (!alive.expired()) {
                onRsapReadiness(ready);
            }
        });
        // No services are queued yet on this branch; the sequence continues from onRsapReadiness.
        return;
    }
    OSW_debugOut(0, "ConnMngVexo55::%s() connection to PH only", __func__);
    m_connMode = ConnectionMode::phone;
    composePhoneServices(m_phoneSupportedServices);
    processDevConnection();
}

// Queues the full set of profile services whatever the phone offers, because the NAD takes part.
// connectNextService narrows the mode for a service the phone lacks. m_deviceServices keeps the
// state of each service, while m_servicesToConnect is the queue that gets used up.
void ConnectionManagerVexo55::composeNadServices() {
    m_deviceServices.clear();
    m_servicesToConnect.clear();
    for (auto c : kProfileServices) {
        m_deviceServices.push_back({c, ConnectionState::disconnected});
        m_servicesToConnect.push_back(c);
    }
}

// Queues only what the phone offers. If it has HF and MAP but no PBAP, the queue is HF, MAP and
// the PBAP router falls back to its default settings, as it will get no link in this attempt.
void ConnectionManagerVexo55::composePhoneServices(const std::vector<SdpServiceClass>& supported) {
    m_deviceServices.clear();
    m_servicesToConnect.clear();
    for (auto c : kProfileServices) {
        if (isServiceAvailable(supported, c)) {
            m_deviceServices.push_back({c, ConnectionState::disconnected});
            m_servicesToConnect.push_back(c);
        } else if (c == SdpServiceClass::PbapServer) {
            m_pbapRouter.setDefaultSettings();
        } else if (c == SdpServiceClass::MapServer) {
            m_mapRouter.setDefaultSettings();
        }
    }
}

// Drives the sequence forward. It is called once the services are queued and again after each
// asynchronous service result, and it connects until something is pending or the queue is empty.
void ConnectionManagerVexo55::processDevConnection() {
    OSW_debugOut(0, "ConnMngVexo55::%s() connMode[%s] devConn[%s] cmgr[%s] sap[%s] rsapcl[%s]", __func__,
                 util::toString(m_connMode), util::toString(m_devConnState), util::toString(m_cmgrState),
                 util::toString(m_sapState), util::toString(m_rsapClientState));
    if (m_devConnState == ConnectionState::connecting) {
        unsigned long result;
        // Checked again before each step, so a device denied halfway through the sequence is
        // dropped at the next service result.
        if (m_tmpAutoConnectList.isDenied(m_devAddress)) {
            OSW_debugOut(0, "ConnMngVexo55::%s() discontinue connection - device denied", __func__);
            result = bt::toBtStatus(disconnectDevice(true));
        } else {
            result = connectNextService();
        }
        // On pending, a later event continues the work. A disconnected state means the attempt has
        // already ended inside the call, so there is nothing left to consider.
        if (result == kPending || m_devConnState == ConnectionState::disconnected) {
            return;
        }
        // Also reached after a successful end, because connectNextService returns the status of
        // the last service, not that of the device.
        considerDevDisconnection();
    } else if (m_devConnState != ConnectionState::disconnected) {
        considerDevDisconnection();
    }
}

// Works through the queue while routers answer at once and leaves on the first pending answer; the
// service's event then re-enters through processDevConnection. Example: HF is pending and the call
// returns; its event comes back here, PBAP succeeds at once, MAP is pending; after the MAP event
// the queue is empty and the device is reported connected.
unsigned long ConnectionManagerVexo55::connectNextService() {
    // Neither success nor pending, so a call that finds the queue empty makes processDevConnection
    // go on to considerDevDisconnection.
    unsigned long result = 1;
    while (true) {
        if (m_servicesToConnect.empty()) {
            OSW_debugOut(0, "ConnMngVexo55::%s() no more services to connect", __func__);
            // One connected service is enough for the device to count as connected. With none,
            // nothing is reported here and the caller decides about the disconnection.
            if (anyServiceConnected()) {
                m_devConnState = ConnectionState::connected;
                onDeviceConnected(util::Status::success, 0);
            }
            return result;
        }
        const SdpServiceClass service = m_servicesToConnect.front();
        // Taken off the queue before the attempt, so a service is tried once, whether it succeeds,
        // fails or stays pending.
        m_servicesToConnect.erase(m_servicesToConnect.begin());
        if (service == SdpServiceClass::HfAudioGateway) {
            setDeviceServiceState(service, ConnectionState::connecting);
            ConnectionMode mode = m_connMode;
            const bool phoneRequired = m_connMode == ConnectionMode::phoneAndNad && phoneLinkedToConnSim();
            // True only when both halves of the remote SIM path are up: SAP to the phone and the
            // RSAP client.
            const bool nadRequired =
                m_sapState == ConnectionState::connected && m_rsapClientState == ConnectionState::connected;
            if (nadRequired && !m_hfpWhileSapEnabled) {
                OSW_debugOut(
                    0,
                    "ConnMngVexo55::%s() HFP connection not allowed while SAP connected - connect HF only "
                    "to NAD",
                    __func__);
                mode = ConnectionMode::nad;
            }
            result = m_hfRouter.createServiceLink(mode, m_devAddress, phoneRequired, nadRequired);
        } else if (service == SdpServiceClass::PbapServer || service == SdpServiceClass::MapServer) {
            setDeviceServiceState(service, ConnectionState::connecting);
            ConnectionMode mode = m_connMode;
            // The combined queue holds all profile services, so one the phone does not offer is
            // requested from the NAD alone.
            if (mode == ConnectionMode::phoneAndNad &&
                !isServiceAvailable(m_phoneSupportedServices, service)) {
                mode = ConnectionMode::nad;
            }
            result = service == SdpServiceClass::PbapServer
                         ? m_pbapRouter.createServiceLink(mode, m_devAddress)
                         : m_mapRouter.createServiceLink(mode, m_devAddress);
        }
        if (result == kSuccess) {
            setDeviceServiceState(service, ConnectionState::connected);
        } else if (result == kPending) {
            return result;
        } else {
            // A failed PBAP or MAP just lets the loop move on to the next service. A failed HF
            // empties the queue, and the next pass ends the sequence.
            setDeviceServiceState(service, ConnectionState::disconnected);
            if (service == SdpServiceClass::HfAudioGateway) {
                OSW_debugOut(
                    0, "ConnMngVexo55::%s() HFG service could not be connected - do not connect PBAP and MAP",
                    __func__);
                m_servicesToConnect.clear();
            }
        }
        OSW_debugOut(0, "ConnMngVexo55::%s() createServiceLink(%s)[%s] ", __func__, bt::toString(service),
                     bt::btStatusToString(result));
    }
}

// Shared filter for the PBAP and MAP results; func is the caller's name for the log. HF has its
// own checks, because a successful HF event in the disconnected state is an incoming connection
// and not a stray one.
bool ConnectionManagerVexo55::expectsProxyEvent(const char* func, util::Status status,
                                                const bt::BtAddress& address) const {
    OSW_debugOut(0, "ConnMngVexo55::%s() st[%s], addr[%s]", func, util::toString(status),
                 address.toString().c_str());
    if (m_devConnState == ConnectionState::disconnected) {
        OSW_debugOut(0, "ConnMngVexo55::%s() connection event not expected", func);
        return false;
    }
    if (address != m_devAddress) {
        OSW_debugOut(0, "ConnMngVexo55::%s() unexpected btaddr", func);
        return false;
    }
    return true;
}

void ConnectionManagerVexo55::onPbapProxyConnected(util::Status status, const bt::BtAddress& address) {
    if (!expectsProxyEvent(__func__, status, address)) {
        return;
    }
    // A failure is only recorded and the sequence goes on, so a phone without a working phone book
    // can still get MAP.
    setDeviceServiceState(SdpServiceClass::PbapServer, status == util::Status::success
                                                           ? ConnectionState::connected
                                                           : ConnectionState::disconnected);
    processDevConnection();
}

void ConnectionManagerVexo55::onMapProxyConnected(util::Status status, const bt::BtAddress& address) {
    if (!expectsProxyEvent(__func__, status, address)) {
        return;
    }
    setDeviceServiceState(SdpServiceClass::MapServer, status == util::Status::success
                                                          ? ConnectionState::connected
                                                          : ConnectionState::disconnected);
    processDevConnection();
}

// HF result, which decides more than the other profiles: it can start an attempt from outside,
// stop the remaining services or force a reconnection after pairing. The checks run from events
// that do not belong to this attempt to the normal case, so a stray event cannot change the
// service states.
void ConnectionManagerVexo55::onHfgProxyConnected(util::Status status, const bt::BtAddress& address) {
    OSW_debugOut(0, "ConnMngVexo55::%s() st[%s], addr[%s]", __func__, util::toString(status),
                 address.toString().c_str());
    if (m_devConnState == ConnectionState::disconnected) {
        if (status == util::Status::success) {
            OSW_debugOut(0, "ConnMngVexo55::%s() incoming connection", __func__);
            // An incoming connection runs through the whole sequence with a single attempt: after
            // a page timeout the counter is 1 and 1 > 1 is false, so there is no retry.
            m_connCounter = 0;
            m_connTries = 1;
            (void)connectDeviceByAddress(address);
        }
        return;
    }
    if (address != m_devAddress) {
        OSW_debugOut(0, "ConnMngVexo55::%s() unexpected address - force disconnect", __func__);
        (void)m_hfRouter.disconnectServiceLink();
        return;
    }
    // The link came up while the attempt is being ended. It is released instead of being recorded,
    // so no further services are started on it.
    if (status == util::Status::success && ending()) {
        releaseWhileEnding(SdpServiceClass::HfAudioGateway);
        return;
    }
    if (status != util::Status::success) {
        setDeviceServiceState(SdpServiceClass::HfAudioGateway, ConnectionState::disconnected);
        OSW_debugOut(0, "ConnMngVexo55::%s() remove services waiting for connection", __func__);
        m_servicesToConnect.clear();
        processDevConnection();
        return;
    }
    // Pairing took place during this attempt and no SAP link is in play, so the phone is
    // disconnected and connected again. The second pass does not loop, because onDeviceConnected
    // clears the pairing flag.
    if (m_pairingDuringConnection && m_sapState == ConnectionState::disconnected &&
        m_rsapClientState == ConnectionState::disconnected) {
        m_connCounter = 0;
        // Set before the forced disconnect, so that onDeviceConnected finds it when the teardown
        // is reported and turns that failure into a retry.
        m_reconnectAfterPairing = true;
        OSW_debugOut(0, "ConnMngVexo55::%s() pairing while HFP/Combined mode - reconnect phone", __func__);
        const util::Status forced = forceDisconnectDevice(m_devAddress);
        OSW_debugOut(
            0, "ConnMngVexo55::%s() pairing while HFP/Combined mode - reconnect phone - force disconnect[%s]",
            __func__, util::toString(forced));
        return;
    }
    setDeviceServiceState(SdpServiceClass::HfAudioGateway, ConnectionState::connected);
    if (m_connMode == ConnectionMode::phoneAndNad && !m_aclConnected) {
        OSW_debugOut(
            0, "ConnMngVexo55::%s() connection to PH+NAD requested but ACL disconnected - force disconnect",
            __func__);
        (void)m_hfRouter.disconnectServiceLink();
        processDevConnection();
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    // The agent full of the head unit's requests: the default ringtone.
    tarn::armi::refuseWhenBusy(
        [&] {
            m_deviceSettingAgent.getSetting(address, rdp::DeviceSetting::ringtone,
                                            [this, alive](const DeviceSettingAgent::SettingResult& result) {
                                                if (!alive.expired()) {
                                                    onRingtoneSetting(result);
                                                }
                                            });
        },
        [&] {
            // The 0 is never used as a setting: with a status other than success,
            // onRingtoneSetting takes ringtone 1.
            onRingtoneSetting(DeviceSettingAgent::SettingResult(
                address.toString(), rdp::DeviceSetting::ringtone, 0, util::Status::busy));
        });
    // An early report with the second argument false: hands-free is usable while PBAP and MAP may
    // still be connecting. The report at the end, from onDeviceConnected, passes true.
    emitDeviceConnected(util::Status::success, false, address, getConnectedServices(), rconConnectionType(),
                        0);
    processDevConnection();
}

void ConnectionManagerVexo55::onRingtoneSetting(const DeviceSettingAgent::SettingResult& result) {
    const bool found = std::get<3>(result) == util::Status::success;
    const int value = found ? std::get<2>(result) : 1;
    const std::string path = Ringtone::filePath(static_cast<unsigned int>(value));
    HfgAudioRouter::setRingtonePath4Hu(path);
    if (found) {
        OSW_debugOut(0, "ConnMngVexo55::%s() ringtonePath[%s]", __func__, path.c_str());
    } else {
        OSW_debugOut(0, "ConnMngVexo55::%s() no ringtone for device - default ringtonePath[%s]", __func__,
                     path.c_str());
    }
}

void ConnectionManagerVexo55::onPhServInquiryEvent(const bt::BtInquiryEvent& event) {
    if (event.getEventId() != bt::BtInquiryEvents::RemoteDeviceName) {
        return;
    }
    const auto& parcels = event.getParcels();
    // Names of other devices found nearby are ignored. The stored name goes into the auto-connect
    // list when the connection succeeds, and it is emptied at the start of each attempt.
    if (parcels.contains("btaddr") && parcels.get<bt::BtAddress>("btaddr") == m_devAddress &&
        parcels.contains("btname")) {
        m_devName = parcels.get<std::string>("btname");
        OSW_debugOut(0, "ConnMngVexo55::%s() remote device name[%s]", __func__, m_devName.c_str());
    }
}

void ConnectionManagerVexo55::onPhServPairingEvent(const bt::PairingReqEvent& event) {
    const auto id = event.getEventId();
    if (id == bt::PairingReqEvents::SspPairingReq || id == bt::PairingReqEvents::LegacyPairingReq) {
        // Only remembered here; onHfgProxyConnected acts on it once HF is up.
        m_pairingDuringConnection = true;
        OSW_debugOut(0, "ConnMngVexo55::%s() Pairing event: %s", __func__, event.getEventIdAsStr());
        if (m_isAutoConnActive) {
            onAutoConnectPairing(event);
        }
    } else {
        OSW_debugOut(0, "ConnMngVexo55::%s() Unknown pairing event", __func__);
    }
}

// Turns raw link events into steps of the sequence, after dropping those for another address or
// for a link that is not awaited. A Connected event that carries an error is handled as a
// disconnection of that link.
void ConnectionManagerVexo55::onPhConnectionEvent(const bt::ConnectionEvent& event) {
    const auto& parcels = event.getParcels();
    if (!parcels.contains("btaddr") || !parcels.contains("btstatus") || !parcels.contains("profile")) {
        OSW_ERROR("ConnMngVexo55: connection event without address, status or profile");
        return;
    }
    if (parcels.get<bt::BtAddress>("btaddr") != m_devAddress) {
        OSW_debugOut(0, "ConnMngVexo55::%s() address not expected", __func__);
        return;
    }
    const unsigned long status = parcels.get<unsigned long>("btstatus");
    const auto profile = parcels.get<bt::BtProfile>("profile");
    // The error code is optional and defaults to 0. Both values must be clean for success: status
    // 0 with error code 4 is a failure, and the 4 is passed on.
    const uint8_t errCode = parcels.contains("errcode") ? parcels.get<unsigned char>("errcode") : 0;
    const auto id = event.getEventId();
    const bool ok = status == kSuccess && errCode == 0;
    // News of a link this attempt does not wait for or hold (an earlier one's, or again) is dropped.
    const bool connected = id == bt::ConnectionEvents::Connected;
    // The ternary covers the whole SAP test. A good SAP connection counts only while connecting; a
    // failed one or a disconnection counts unless SAP is already disconnected. For CMGR only
    // Connected events are filtered, and ACL events all pass.
    if ((profile == bt::BtProfile::CMGR && connected && m_cmgrState != ConnectionState::connecting) ||
        (profile == bt::BtProfile::SAP && (connected && ok ? m_sapState != ConnectionState::connecting
                                                           : m_sapState == ConnectionState::disconnected))) {
        OSW_debugOut(0, "ConnMngVexo55::%s() CMGR[%s] SAP[%s] - not awaited, ignored", __func__,
                     util::toString(m_cmgrState), util::toString(m_sapState));
        return;
    }
    if (connected) {
        if (profile == bt::BtProfile::CMGR) {
            if (ok) {
                onPhoneCmgrConnected();
            } else {
                onPhoneCmgrDisconnected(status, errCode);
            }
        } else if (profile == bt::BtProfile::SAP) {
            if (ok) {
                onPhoneSapConnected();
            } else {
                onPhoneSapDisconnected(bt::toStatus(status), errCode);
            }
        }
    } else if (id == bt::ConnectionEvents::Disconnected) {
        // ACL matters only when it goes down; its Connected event has no branch above, as
        // onPhoneCmgrConnected marks the ACL as up.
        if (profile == bt::BtProfile::ACL) {
            onPhoneAclDisconnected(status, errCode);
        } else if (profile == bt::BtProfile::CMGR) {
            onPhoneCmgrDisconnected(status, errCode);
        } else if (profile == bt::BtProfile::SAP) {
            onPhoneSapDisconnected(bt::toStatus(status), errCode);
        }
    } else {
        OSW_debugOut(0, "ConnMngVexo55::%s() unknown event", __func__);
    }
}

void ConnectionManagerVexo55::onNadEvent(const util::Event& event) {
    onNadServiceEvent(event);
}

// Common end of an attempt, successful or not. Success updates the auto-connect list, drops the
// CMGR link and emits the final result. A failure goes to the auto-connect logic, to another
// attempt or to the caller as the final result. A retry needs the state to be disconnected
// already, or connectDeviceByAddress refuses and the failure is emitted.
void ConnectionManagerVexo55::onDeviceConnected(util::Status status, uint8_t errCode) {
    OSW_debugOut(0, "ConnMngVexo55::%s() status[%s]errCode[%d]", __func__, util::toString(status), errCode);
    m_aclDiscTimer.stop();
    m_devDiscTimer.stop();
    m_phoneNotPaired = false;
    m_pairingDuringConnection = false;
    bool success = status == util::Status::success;
    bool retryReason = errCode == kPageTimeout;
    // Used as a format string with __func__ as its one argument, so each text assigned to it needs
    // exactly one %s.
    const char* retryLine = "ConnMngVexo55::%s() PAGE_TIMEOUT - try one more time";
    if (m_reconnectAfterPairing) {
        m_reconnectAfterPairing = false;
        if (!success) {
            m_devConnState = ConnectionState::disconnected;
            // Guarantees room for one more attempt. With tries 1 and the counter set to 0 by
            // onHfgProxyConnected, tries becomes 2, the counter rises to 1, and 2 > 1 starts the
            // reconnection. A larger budget is kept.
            m_connTries = std::max<uint8_t>(m_connTries, 2);
            OSW_debugOut(0, "ConnMngVexo55::%s() reconnect after pairing", __func__);
            retryReason = true;
            retryLine = "ConnMngVexo55::%s() reconnect after pairing";
        }
    }
    if (success && m_connectionBroken) {
        // Abandoned on the way: it is released and ends as the failure it is.
        OSW_debugOut(0, "ConnMngVexo55::%s() connection broken - force disconnect", __func__);
        // connectNextService has already set the state to connected, so it is put back before the
        // teardown. Nothing is emitted here.
        m_devConnState = ConnectionState::connecting;
        (void)disconnectDevice(true);
        return;
    }
    if (success) {
        m_autoConnWaitForCycle = false;
        m_isAutoConnActive = false;
        m_autoConnTimer.stop();
        // SIM-based addresses are stored under one fixed id, so changing the SIM card does not add
        // entries to the list. The change is made on a copy, because m_devAddress must keep the
        // real address for the events still to come.
        bt::BtAddress listed = m_devAddress;
        if (listed.isTarnPoolAddress()) {
            listed.setFromSimId("000000");
        }
        const bool moved = m_autoConnectList.moveToTop(listed, m_devName);
        OSW_debugOut(0, "ConnMngVexo55::%s() autoConn list - moveToTop[%d] addr[%s]", __func__, moved,
                     listed.toString().c_str());
        if (moved) {
            (void)saveAutoConnectList();
        }
        // The CMGR link served to reach the phone and search its services; once the profiles are
        // connected it is released. The state changes first, so a late Connected event is no
        // longer accepted.
        if (m_cmgrState == ConnectionState::connected) {
            OSW_debugOut(0, "ConnMngVexo55::%s() disconnecting CMGR link", __func__);
            m_cmgrState = ConnectionState::disconnecting;
            disconnectPhoneCmgrLink(m_devAddress, [this](unsigned long linkStatus) {
                if (linkStatus != kPending) {
                    onPhoneCmgrDisconnected(linkStatus, 0);
                }
            });
        }
        emitDeviceConnected(util::Status::success, true, m_devAddress, getConnectedServices(),
                            rconConnectionType(), errCode);
        // The notice of the auto-connect deactivation was held back and goes out only after the
        // connection result.
        if (m_autoConnDeactivationPending) {
            m_autoConnDeactivationPending = false;
            emitAutoConnectDeactivated();
        }
        m_pbapRouter.allowConnectionByTrigger(true);
        m_mapRouter.allowConnectionByTrigger(true);
        return;
    }
    // Auto-connect has its own handling of failures, so the counter and tries below apply only to
    // requested and incoming connections.
    if (m_isAutoConnActive) {
        onAutoConnectAttemptFailed(status, errCode, retryReason, retryLine);
        return;
    }
    if (retryReason) {
        OSW_debugOut(0, "ConnMngVexo55::%s() connection: counter[%d], tries[%d]", __func__, m_connCounter,
                     m_connTries);
        ++m_connCounter;
        if (m_connTries > m_connCounter) {
            OSW_debugOut(0, retryLine, __func__);
            // If the new attempt cannot even start, control falls through and the original failure
            // is reported, so the requester still gets a result.
            if (connectDeviceByAddress(m_devAddress) == util::Status::pending) {
                return;
            }
        }
    }
    emitDeviceConnected(status, true, m_devAddress, getConnectedServices(), RdpParam::noHandsFree, errCode);
}
