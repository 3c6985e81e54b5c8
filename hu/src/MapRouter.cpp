/*
 * Registers MAP servers with the Bluetooth stack and links them to the services of the phone and
 * the nad. createServiceLink starts the links; answers and service events set the state of each
 * side, which processConnectionResult folds into m_state. askReady and applyReadiness then lead to
 * the ready event, while a release, a lost link or a dead service goes through linkDown to
 * processDisconnectionResult. m_state is 0 when idle, 1 connecting, 3 linked, 4 ready and 2
 * disconnecting. activate comes first, as it registers the servers and opens the sides.
 */
#include "hu/src/MapRouter.h"

#include <cstring>
#include <stdexcept>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "util/event/SystemEvent.h"

// Set by the constructor and cleared by the destructor of the same router; while it is set, a
// second router cannot be made.
MapRouter* MapRouter::m_instance = nullptr;

namespace {
constexpr uint16_t kObexL2capPsm = 0x1011;
// Returned to callers as Bluetooth statuses and printed with btStatusToString, so these numbers
// must agree with the stack's own.
constexpr unsigned long kSuccess = 0;
constexpr unsigned long kFailed = 1;
constexpr unsigned long kPending = 2;
constexpr unsigned long kInProgress = 19;
using S = util::ConnectionState;

// Bit 0 of a mode is the phone and bit 1 the nad: 3 has both, 0 has neither.
bool hasPhone(util::ConnectionMode m) {
    return (static_cast<unsigned>(m) & 1u) != 0;
}
bool hasNad(util::ConnectionMode m) {
    return (static_cast<unsigned>(m) & 2u) != 0;
}
}  // namespace

MapRouter::MapRouter(tarn::armi::IoService& io, SystemEventNotifier& notifier)
    : util::EventEmitter("MapRouter"),
      ProfileRouterBase(io, notifier),
      m_phProxy(ph, MapServerInterface::phoneServiceSocketPath, "MapServer", this),
      m_nadProxy(nad, MapServerInterface::nadServiceSocketPath, "MapServer", this),
      m_hu(io, "MapRouter[hu]") {
    OSW_debugOut(1, "MapRouter::%s() ", __func__);
    // Thrown before m_instance is written. A constructor that throws runs no destructor of its
    // class, so the pointer to the first router stays.
    if (m_instance != nullptr) {
        throw std::logic_error("MapRouter is already instantiated");
    }
    m_instance = this;
    m_phProxy.restartWhenGivenUp();
    m_nadProxy.restartWhenGivenUp();
}

MapRouter::~MapRouter() {
    // Pending completions fail now and end quietly.
    m_closing = true;
    for (Instance* side : {&m_nadProxy, &m_phProxy}) {
        // An exception that left the destructor would end the program. Catching it per side also
        // lets the second side close when the first one throws.
        try {
            side->close();
        } catch (const std::exception& e) {
            OSW_ERROR("MapRouter: %s", e.what());
        }
    }
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

// Runs the task later on the io service, and drops it if the router has been destroyed by then.
void MapRouter::post(std::function<void()> task) {
    std::weak_ptr<int> alive = m_alive;
    asio::post(m_ioService, [alive, task = std::move(task)] {
        if (!alive.expired()) {
            task();
        }
    });
}

// With both sides in use, record 1 belongs to the phone and record 0 to the nad; with a single
// side, record 0 serves whichever it is. Before a connection mode is set the allowed modes decide.
// So record(ph) is record 1 under phoneAndNad, but record 0 under phone.
MapRouter::MapProxyParams& MapRouter::record(ProfileProxyService side) {
    return (m_connMode == util::ConnectionMode::phoneAndNad ||
            (static_cast<unsigned>(m_connMode) == 0 &&
             m_allowedModes == util::ConnectionMode::phoneAndNad)) &&
                   side == ph
               ? m_proxyParams[1]
               : m_proxyParams[0];
}

// The way back from a server instance to its side, to be kept in step with record.
MapRouter::ProfileProxyService MapRouter::getProxyService(uint8_t masInstance) const {
    OSW_debugOut(1, "MapRouter::%s() PROXY CONN MODE [%d]", __func__, static_cast<int>(m_connMode));
    switch (m_connMode) {
        case util::ConnectionMode::phoneAndNad:
            OSW_debugOut(1, "MapRouter::%s() PHONE AND NAD, input inst. [%d], server inst. [%d]", __func__,
                         masInstance, m_proxyParams[1].m_server.masInstanceId);
            // The id is the one held in the phone's server record; any other number counts as nad.
            // If record 1 holds id 1, input 1 gives ph, while 0 gives nad.
            return masInstance == m_proxyParams[1].m_server.masInstanceId ? ph : nad;
        case util::ConnectionMode::phone:
            return ph;
        case util::ConnectionMode::nad:
            return nad;
        // No connection mode yet, so the choice follows the modes given to activate.
        default:
            if (m_allowedModes == util::ConnectionMode::phoneAndNad) {
                return masInstance == m_proxyParams[1].m_server.masInstanceId ? ph : nad;
            }
            return m_allowedModes == util::ConnectionMode::phone ? ph : nad;
    }
}

// A single side has just instance 0. With both sides no number is refused here, and
// getProxyService sends an unknown one to the nad.
bool MapRouter::isInstanceOutOfBounds(uint8_t masInstance) const {
    return m_connMode != util::ConnectionMode::phoneAndNad && masInstance != 0;
}

// Registration ------------------------------------------------------------------------------------

bool MapRouter::activate(util::ConnectionMode mode) {
    if (static_cast<unsigned>(mode) == 0) {
        OSW_debugOut(1, "MapRouter::%s() allowed modes - none", __func__);
        return false;
    }
    // Kept for deactivate, which picks the records to deregister by it.
    m_allowedModes = mode;
    // Undoes what deactivate set; otherwise gone would go on ignoring lost services after a new
    // activation.
    m_closing = false;
    bool ok = false;
    switch (mode) {
        case util::ConnectionMode::phoneAndNad:
            // The order matters: record 0 is the nad and record 1 the phone, as record expects. A
            // failure for the nad ends the activation before the phone is tried.
            ok = registerServer(m_proxyParams[0], "Nad SMS/MMS/Email service", m_nadProxy) &&
                 registerServer(m_proxyParams[1], "Phone SMS/MMS/Email service", m_phProxy);
            break;
        case util::ConnectionMode::nad:
            ok = registerServer(m_proxyParams[0], "Nad SMS/MMS/Email service", m_nadProxy);
            break;
        case util::ConnectionMode::phone:
            ok = registerServer(m_proxyParams[0], "Phone SMS/MMS/Email service", m_phProxy);
            break;
        default:
            break;
    }
    // System events are wanted only once the servers stand; deactivate drops the subscription
    // first.
    if (ok) {
        m_notifier.connect(static_cast<ProfileRouterBase*>(this), "MapRouter");
    }
    OSW_debugOut(1, "MapRouter::%s() [%i] allowedModes[%s]", __func__, ok ? 1 : 0, util::toString(mode));
    return ok;
}

bool MapRouter::registerServer(MapProxyParams& rec, const char* name, Instance& side) {
    // One member serves both records and both kinds of registration, so what the previous use left
    // is wiped first.
    m_registerParams = MapServerRegistration{};
    m_registerParams.callback = &MapRouter::serverStaticCallback;
    m_registerParams.serviceName = name;
    m_registerParams.serviceNameLen = static_cast<uint16_t>(std::strlen(name));
    m_registerParams.transport = kObexL2capPsm;
    BtStatus s = MAP_RegisterServerEx(&rec.m_server, &m_registerParams);
    OSW_debugOut(1, "MapRouter::%s() MAP_RegisterServerEx[%s] for [%s]", __func__, bt::btStatusToString(s),
                 name);
    if (s != BT_STATUS_SUCCESS) {
        return false;
    }
    rec.m_registered = true;
    // Both servers share one notification client. It is registered with the first server; the
    // second finds the flag set and is just tied to the client below.
    if (!m_notifyRegistered) {
        // The same parameters are used again with just the callback exchanged, so this must come
        // after the server's own registration.
        m_registerParams.callback = &MapRouter::serverNotifyStaticCallback;
        s = MAP_ServerRegisterNotifyEx(&m_notifyClient, &m_registerParams);
        OSW_debugOut(1, "MapRouter::%s() MAP_ServerRegisterNotifyEx[%s]", __func__, bt::btStatusToString(s));
        if (s != BT_STATUS_SUCCESS) {
            return false;
        }
        m_notifyRegistered = true;
    }
    s = MAP_ServerSetNotify(&rec.m_server, &m_notifyClient);
    OSW_debugOut(1, "MapRouter::%s() MAP_ServerSetNotify[%s] for [%s]", __func__, bt::btStatusToString(s),
                 name);
    // The side's proxy is opened last, when its server can already notify.
    return s == BT_STATUS_SUCCESS && side.open(m_ioService);
}

bool MapRouter::deactivate() {
    m_notifier.disconnect(static_cast<ProfileRouterBase*>(this));
    // Set before the sides close, so that completions which fail because of the closing are
    // swallowed by gone and start no teardown of links.
    m_closing = true;
    m_phProxy.close();
    m_nadProxy.close();
    m_eventGroup.cancel();
    switch (m_allowedModes) {
        case util::ConnectionMode::phoneAndNad:
            return deregisterServer(m_proxyParams[0], "Nad") && deregisterServer(m_proxyParams[1], "Phone");
        case util::ConnectionMode::nad:
            return deregisterServer(m_proxyParams[0], "Nad");
        case util::ConnectionMode::phone:
            return deregisterServer(m_proxyParams[0], "Phone");
        default:
            return false;
    }
}

// Takes a server down in the reverse order: transport, server, then the shared notification
// client. False for a record that was not registered.
bool MapRouter::deregisterServer(MapProxyParams& rec, const char* label) {
    if (!rec.m_registered) {
        return false;
    }
    serverTpDisconnect(rec, label);
    BtStatus s = MAP_DeregisterServer(&rec.m_server);
    OSW_debugOut(1, "MapRouter::%s() MAP_DeregisterServer[%s] for [%s]", __func__, bt::btStatusToString(s),
                 label);
    if (s != BT_STATUS_SUCCESS) {
        return false;
    }
    rec.m_registered = false;
    // With two servers, the first call deregisters the shared client and clears the flag; the
    // second has nothing more to do and succeeds here.
    if (!m_notifyRegistered) {
        return true;
    }
    s = MAP_ServerDeregisterNotify(&m_notifyClient);
    OSW_debugOut(1, "MapRouter::%s() MAP_ServerDeregisterNotify[%s] for [%s]", __func__,
                 bt::btStatusToString(s), label);
    if (s != BT_STATUS_SUCCESS) {
        return false;
    }
    m_notifyRegistered = false;
    return true;
}

void MapRouter::serverTpDisconnect(MapProxyParams& rec, const char* label) {
    // The event is armed before the request goes out, so an end that comes at once is not missed.
    m_eventGroup.setEvents(false, {{4, 2, false}});
    const BtStatus s = MAP_ServerTpDisconnect(&rec.m_server);
    OSW_debugOut(1, "MapRouter::%s() MAP_ServerTpDisconnect[%s] for [%s]", __func__, bt::btStatusToString(s),
                 label);
    // Blocks the caller until the stack reports the end or the wait runs out. A wait that runs out
    // is just logged, and the deregistration goes on. A status other than pending brings nothing
    // to wait for.
    if (s == BT_STATUS_PENDING && !m_eventGroup.wait(2000)) {
        OSW_debugOut(0, "MAP Server - disconnect failed for [%s]", label);
    }
    m_eventGroup.cancel();
}

unsigned long MapRouter::disconnectHuDevice() {
    // Only registered servers have a transport to drop.
    BtStatus r[2] = {BT_STATUS_FAILED, BT_STATUS_FAILED};
    for (int i = 0; i < 2; ++i) {
        if (m_proxyParams[i].m_registered) {
            r[i] = MAP_ServerTpDisconnect(&m_proxyParams[i].m_server);
        }
    }
    // One pending transport makes the whole result pending: {failed, pending} gives pending. When
    // neither is pending, the status of record 0 is returned.
    const unsigned long result = (r[0] == BT_STATUS_PENDING || r[1] == BT_STATUS_PENDING) ? kPending : r[0];
    OSW_debugOut(1, "MapRouter::%s() [%s][0:%s][1:%s]", __func__, bt::btStatusToString(result),
                 bt::btStatusToString(r[0]), bt::btStatusToString(r[1]));
    return result;
}

// Links -------------------------------------------------------------------------------------------

unsigned long MapRouter::createServiceLink(util::ConnectionMode mode, const bt::BtAddress& address) {
    // Stays for what no branch below accepts: another address while linked, or a call while a
    // connection or disconnection is running.
    unsigned long result = kFailed;
    if (m_state == 3 || m_state == 4) {
        if (address == m_address) {
            OSW_debugOut(1, "MapRouter::%s() already connected", __func__);
            result = kSuccess;
        }
    } else if (m_state == 0) {
        // The phone alone cannot be linked to such an address. With both sides wanted, the phone
        // is left out below and the nad is linked alone.
        if (mode == util::ConnectionMode::phone && address.isTarnPoolAddress()) {
            OSW_debugOut(0, "MAP: not allowed - bt address is wrong");
        } else if (static_cast<unsigned>(mode) == 0) {
            OSW_debugOut(0, "MAP: wrong connection mode");
        } else {
            if (mode == util::ConnectionMode::phoneAndNad && address.isTarnPoolAddress()) {
                mode = util::ConnectionMode::nad;
                OSW_debugOut(1, "MapRouter::%s() MAP: phone service excluded - bt address is wrong",
                             __func__);
            }
            // The link answers and linkAddress read these, so they are set before the first
            // linkUp.
            m_state = 1;
            m_connMode = mode;
            m_address = address;
            for (ProfileProxyService side : {ph, nad}) {
                // A side that is not wanted or not usable stays disconnected, so with both wanted
                // the other side alone decides the result.
                if (!(side == ph ? hasPhone(mode) : hasNad(mode)) || !instance(side).usable()) {
                    continue;
                }
                instance(side).m_state = S::connecting;
                OSW_debugOut(1, "MapRouter::%s() [%s] connecting", __func__, toString(side));
                instance(side).linkUp([this, side](const util::Status& s, const ErrorCode& ec) {
                    onLinkAnswer(side, s, ec, false);
                });
            }
            result = kPending;
        }
    }
    OSW_debugOut(1, "MapRouter::%s() MAP [%s] allowedModes[%s] connMode[%s] addr[%s]", __func__,
                 bt::btStatusToString(result), util::toString(m_allowedModes), util::toString(mode),
                 address.toString().c_str());
    return result;
}

void MapRouter::onLinkAnswer(ProfileProxyService side, const util::Status& status, const ErrorCode& ec,
                             bool trigger) {
    // A transport error is dealt with completely in gone; status means nothing then.
    if (gone(side, __func__, ec)) {
        return;
    }
    OSW_debugOut(1,
                 trigger ? "MapRouter::%s() Phone MAP createServiceLink[%s] addr[%s]"
                         : "MapRouter::%s() MAP createServiceLink[%s] addr[%s]",
                 __func__, util::toString(status), m_address.toString().c_str());
    // The service has accepted the request but not finished it. The side stays connecting until
    // its connection event reaches onServiceBtConnEvent.
    if (status == util::Status::pending) {
        return;
    }
    instance(side).m_state = status == util::Status::success ? S::connected : S::disconnected;
    processConnectionResult();
}

// Both sides link to the same device, so the side plays no part.
std::string MapRouter::linkAddress(ProfileProxyService) const {
    return m_address.toString();
}

// Called whenever a side's attempt has ended; works out the common state from the states of the
// sides and tells the listener.
void MapRouter::processConnectionResult() {
    const S p = m_phProxy.m_state, n = m_nadProxy.m_state;
    util::Status r = util::Status::failed;
    switch (m_connMode) {
        case util::ConnectionMode::phoneAndNad:
            // The result waits for the slower side. Phone connected and nad connecting returns
            // here; when the nad then fails, the router still goes to 3 with the phone alone.
            if (p == S::connecting || n == S::connecting) {
                OSW_debugOut(1, "MapRouter::%s() MAP [ph+nad] connection in progress: phone[%s] nad[%s]",
                             __func__, util::toString(p), util::toString(n));
                return;
            }
            if (p != S::connected && n != S::connected) {
                m_state = 0;
                connectionTriggerFailed();
                OSW_debugOut(1, "MapRouter::%s() MAP [ph+nad] connection failed: phone[%s] nad[%s]", __func__,
                             util::toString(p), util::toString(n));
            } else {
                m_state = 3;
                OSW_debugOut(1, "MapRouter::%s() MAP [ph+nad] connected: phone[%s] nad[%s]", __func__,
                             util::toString(p), util::toString(n));
                if (p == S::connected) {
                    askReady(ph);
                }
                if (n == S::connected) {
                    askReady(nad);
                }
                r = util::Status::success;
            }
            break;
        case util::ConnectionMode::phone:
        case util::ConnectionMode::nad: {
            const ProfileProxyService side = m_connMode == util::ConnectionMode::phone ? ph : nad;
            if (instance(side).m_state == S::connected) {
                m_state = 3;
                OSW_debugOut(1, "MapRouter::%s() MAP [%s] connected", __func__, toString(side));
                askReady(side);
                r = util::Status::success;
            } else {
                m_state = 0;
                // A trigger links the phone, so a failed link of the nad alone has no waiting
                // operation to end.
                if (side == ph) {
                    connectionTriggerFailed();
                }
                OSW_debugOut(1, "MapRouter::%s() MAP [%s] connection failed", __func__, toString(side));
            }
            break;
        }
        default:
            m_state = 0;
            connectionTriggerFailed();
            OSW_debugOut(0, "MAP: proxy connection mode unspecified");
            return;
    }
    // A disconnection asked for during state 1 is carried out now. The listener is not told of the
    // connection; it hears of the disconnection once that is through, and the request flag is
    // cleared there.
    if (m_state != 0 && m_disconnectRequested) {
        OSW_debugOut(
            1, "MapRouter::%s() disconnection was requested while connection was in progress - disconnect",
            __func__);
        disconnectServiceLink();
        return;
    }
    // A failed attempt has nothing left to disconnect, so it meets a waiting request as well.
    m_disconnectRequested = false;
    if (m_listener != nullptr) {
        m_listener->onMapProxyConnected(r, m_address);
    }
}

void MapRouter::askReady(ProfileProxyService side) {
    // One question at a time: the answer to the call on the wire will do for this one too.
    if (!instance(side).usable() || proxy(side).isCallClosurePending("isReady")) {
        return;
    }
    // The answer is bound to the session in which it was asked; linkDown opens a new one, because
    // readiness must not carry over to a later link.
    util::RequestScope& requests = instance(side).m_requests;
    proxy(side).isReady(requests.bind(
        requests.sessionTag(), "isReady answer", [this, side](const bool& ready, const ErrorCode& ec) {
            if (gone(side, "askReady", ec)) {
                return;
            }
            OSW_debugOut(
                1,
                side == ph ? "MapRouter::%s() MAP phone.isReady[%d]" : "MapRouter::%s() MAP nad.isReady[%d]",
                "askReady", ready);
            instance(side).m_ready = ready;
            applyReadiness(true);
        }));
}

void MapRouter::applyReadiness(bool afterAnswer) {
    // State 4 is entered from 3 alone, so repeated answers do not send the ready event again for
    // the same link.
    if (m_state != 3) {
        return;
    }
    const bool pUp = m_phProxy.m_state == S::connected, nUp = m_nadProxy.m_state == S::connected;
    const bool pDown = m_phProxy.m_state == S::disconnected, nDown = m_nadProxy.m_state == S::disconnected;
    const bool pReady = pUp && m_phProxy.m_ready, nReady = nUp && m_nadProxy.m_ready;
    // Each linked side must be ready, and at least one must be linked. Phone ready with the nad
    // down is enough; phone ready with the nad linked but not ready is not. A side still
    // connecting is neither up nor down and holds the result back.
    const bool ready = (pReady && (nDown || nReady)) || (pDown && nReady);
    if (!ready) {
        return;
    }
    m_state = 4;
    if (afterAnswer) {
        OSW_debugOut(1, "MapRouter::%s() map router ready", __func__);
    }
    // An operation that waits for the phone goes on if the phone is ready, and is ended if just
    // the nad is.
    connectionTriggerResult(pReady ? ph : nad);
    util::SystemEvent event(util::SystemEvents::mapRouterReady, static_cast<ProfileRouterBase*>(this));
    event.getParcels().add<bool>("status") = true;
    m_notifier.emitEvent(event);
}

// The answer depends on m_state: 0 gives failed, 1 puts the request off and gives pending, 2 gives
// in progress, and 3 or 4 start the release of the sides.
unsigned long MapRouter::disconnectServiceLink() {
    unsigned long result = kPending;
    if (m_state == 0) {
        OSW_debugOut(1, "MapRouter::%s() already disconnected", __func__);
        result = kFailed;
    } else if (m_state == 1) {
        OSW_debugOut(1, "MapRouter::%s() connection in progress - disconnection after connection finished",
                     __func__);
        // Read by processConnectionResult when the attempt has ended.
        m_disconnectRequested = true;
    } else if (m_state == 2) {
        result = kInProgress;
    } else {
        m_state = 2;
        if (hasPhone(m_connMode) && m_phProxy.usable()) {
            m_phProxy.m_state = S::disconnecting;
            // The head unit may be waiting for an answer from this side; it gets service
            // unavailable before the link goes.
            releaseWaitingServer(ph, "MapRouter::%s() disconnection phone - server continue");
            OSW_debugOut(1, "MapRouter::%s() [ph] disconnecting", __func__);
            m_phProxy.release(
                [this](const util::Status& s, const ErrorCode& ec) { onDisconnectAnswer(ph, s, ec); });
        }
        if (hasNad(m_connMode) && m_nadProxy.usable()) {
            m_nadProxy.m_state = S::disconnecting;
            releaseWaitingServer(nad, "MapRouter::%s() disconnection nad - server continue");
            // The nad has its notifications switched off before its link is released. With a
            // registration call still on the wire, that step is left out and the release goes
            // ahead.
            if (proxy(nad).isCallClosurePending("registerNotification")) {
                OSW_debugOut(
                    1,
                    "MapRouter::%s() registerNotification in progress, continue with disconnect service link",
                    __func__);
                nadProxyDisconnectServiceLink();
            } else {
                OSW_debugOut(1, "MapRouter::%s() deregisterNotification for NAD", __func__);
                proxy(nad).registerNotification(false, [this](const util::Status& s, const ErrorCode& ec) {
                    // If the service has died, gone has already taken the side down and no release
                    // must follow. A mere refusal is logged, and the release is sent all the same.
                    if (gone(nad, "disconnectServiceLink", ec)) {
                        return;
                    }
                    OSW_debugOut(1, "MapRouter::%s() [%s] [nad] disconnecting", "disconnectServiceLink",
                                 util::toString(s));
                    nadProxyDisconnectServiceLink();
                });
            }
        }
    }
    OSW_debugOut(1, "MapRouter::%s() MAP [%s]", __func__, bt::btStatusToString(result));
    return result;
}

// Ends the head unit's operation if its server is waiting. text is used as a format and must hold
// exactly one %s, for the function name.
void MapRouter::releaseWaitingServer(ProfileProxyService side, const char* text) {
    MapProxyParams& rec = record(side);
    // While a trigger runs, the operation is waiting for the link itself, and the outcome of that
    // attempt ends it.
    if (rec.m_serverWaiting && !m_triggerInProgress) {
        OSW_debugOut(1, text, "releaseWaitingServer");
        endOperation(rec, kServiceUnavailable);
    }
}

void MapRouter::nadProxyDisconnectServiceLink() {
    // Asked again because this can run from a later answer, when the proxy may no longer be
    // usable.
    if (!m_nadProxy.usable()) {
        return;
    }
    m_nadProxy.release(
        [this](const util::Status& s, const ErrorCode& ec) { onDisconnectAnswer(nad, s, ec); });
}

void MapRouter::onDisconnectAnswer(ProfileProxyService side, const util::Status& status,
                                   const ErrorCode& ec) {
    if (gone(side, __func__, ec)) {
        return;
    }
    OSW_debugOut(1, "MapRouter::%s() MAP disconnectServiceLink[%s] addr[%s]", __func__,
                 util::toString(status), m_address.toString().c_str());
    // The end comes later as a Disconnected event. Every other status, a failure included, counts
    // as the link being down.
    if (status == util::Status::pending) {
        return;
    }
    linkDown(side);
}

// True means that ec was a transport error and the caller must stop. What is left to do depends on
// how far the side's link had come.
bool MapRouter::gone(ProfileProxyService side, const char* function, const ErrorCode& ec) {
    if (!ioError("MapRouter", function, ec, "MAP i/o error")) {
        return false;
    }
    // The router is closing the proxies itself, so the failure is expected and the states are left
    // alone.
    if (m_closing) {
        return true;
    }
    Instance& s = instance(side);
    OSW_debugOut(1, "MapRouter::%s() [%s] service gone", __func__, toString(side));
    // A side lost while connecting ends as a failed connection, not as a disconnection, so the
    // listener hears of the attempt's result.
    if (s.m_state == S::connecting) {
        s.m_requests.newSession();
        s.m_state = S::disconnected;
        // Ended here, since with the nad still linked processConnectionResult would count the
        // attempt as a success and leave the operation waiting.
        if (m_triggerInProgress && side == ph) {
            connectionTriggerFailed();
        }
        processConnectionResult();
    } else if (s.m_state != S::disconnected) {
        linkDown(side);
    } else {
        // Already down, so there is no state to change and nobody to tell.
        s.m_requests.newSession();
    }
    return true;
}

// The side's link is down: the head unit's operation there ends once, and nothing of the side's
// earlier session applies any more.
void MapRouter::linkDown(ProfileProxyService side) {
    // When the side is to be linked again after this release, its folder, notifications and
    // running operation are kept.
    if (instance(side).relinkAfterRelease()) {
        return;
    }
    // m_opSide is the side that the current operation was relayed to, or -1 for none. An operation
    // at the other side is not touched.
    if (m_opSide == side) {
        OSW_debugOut(1, "MapRouter::%s() [%s] link lost during operation[%s] - server abort", __func__,
                     toString(side), map::operToStr(m_currentOper));
        endRelayedOnce(record(side), kServiceUnavailable);
        m_opSide = -1;
        m_opAtSide = false;
    }
    instance(side).m_requests.newSession();
    instance(side).m_state = S::disconnected;
    instance(side).m_ready = false;
    // A new link begins at the root folder, so the remembered one would be wrong for it.
    instance(side).m_folder = setpath::root();
    record(side).m_notifying = false;
    // Must come after the states are set, since it reads them to see whether the other side is
    // still up.
    processDisconnectionResult();
}

// A restart's relink leaves the side without the head unit's notifications and at its root
// folder: the registration is set again at once, the folder before the next operation.
void MapRouter::restoreLink(ProfileProxyService side) {
    Instance& s = instance(side);
    MapProxyParams& rec = record(side);
    // At the root there is nothing to replay. Otherwise the steps are stored in the record;
    // dontCreate keeps the replay from making folders.
    if (!setpath::atRoot(s.m_folder)) {
        rec.m_replay = setpath::replay(s.m_folder, map::SetFolderFlag::dontCreate);
    }
    // The head unit had no notifications on, so the side counts as restored at once.
    if (!rec.m_notifying) {
        s.restored(true);
        return;
    }
    // The call on the wire belongs to someone else and its answer cannot be claimed, so this
    // restoring fails.
    if (proxy(side).isCallClosurePending("registerNotification")) {
        s.restored(false);
        return;
    }
    OSW_debugOut(1, "MapRouter::%s() [%s] registerNotification again", __func__, toString(side));
    // Cleared before sending, so that the end of an earlier operation is not taken for the end of
    // this one.
    rec.m_renotifyTaken = false;
    // The restart that sends it is the only one it can end: another finds the call on the wire.
    proxy(side).registerNotification(true, [this, side](const util::Status& st, const ErrorCode& ec) {
        if (gone(side, "restoreLink", ec)) {
            return;
        }
        OSW_debugOut(1, "MapRouter::%s() [%s] registerNotification[%s]", "restoreLink", toString(side),
                     util::toString(st));
        // Accepted but not finished: from now on endOfRenotify may take a matching end event as
        // the result.
        if (st == util::Status::pending) {
            record(side).m_renotifyTaken = true;
            return;
        }
        instance(side).restored(st == util::Status::success);
    });
}

// True means that the event has been used up and must not be relayed. It concerns just complete
// and aborted events of a side that is being restored.
bool MapRouter::endOfRenotify(ProfileProxyService side, const map::MapEvent& event) {
    using E = map::MapEvents;
    const auto id = event.getEventId();
    Instance& s = instance(side);
    if (!s.restoring() || (id != E::complete && id != E::aborted)) {
        return false;
    }
    const auto& parcels = event.getParcels();
    // An end counts if the registration was answered with pending and the event names either no
    // operation or setRegistration. So after pending, complete without "oper" restores the side;
    // with another operation's id it is dropped.
    if (!record(side).m_renotifyTaken ||
        (parcels.contains("oper") && parcels.get<map::OperId>("oper") != map::OperId::setRegistration)) {
        OSW_debugOut(1, "MapRouter::%s() [%s] end of an earlier operation - dropped", __func__,
                     toString(side));
        return true;
    }
    OSW_debugOut(1, "MapRouter::%s() [%s] registration %s", __func__, toString(side),
                 id == E::complete ? "set again" : "refused");
    s.restored(id == E::complete);
    return true;
}

void MapRouter::processDisconnectionResult() {
    m_notifyIdle = true;
    const S p = m_phProxy.m_state, n = m_nadProxy.m_state;
    util::Status r = util::Status::success;
    switch (m_connMode) {
        case util::ConnectionMode::phoneAndNad:
            // Waits for the side that is still releasing its link; its own linkDown comes here
            // again.
            if (p == S::disconnecting || n == S::disconnecting) {
                OSW_debugOut(1, "MapRouter::%s() [MAP ph+nad] connection in progress: phone[%s] nad[%s]",
                             __func__, util::toString(p), util::toString(n));
                return;
            }
            // One side is still in use, so the router does not go idle and the listener is not
            // told. During a connection the loss may have settled the attempt, so the result is
            // worked out again.
            if (p != S::disconnected || n != S::disconnected) {
                if (m_state == 1) {
                    OSW_debugOut(1, "MapRouter::%s() [ph+nad] ph or nad disconnected - probably not allowed",
                                 __func__);
                    processConnectionResult();
                }
                return;
            }
            // Idle before the trigger is failed, because that lets the next operation of the phone
            // go on, which may start a new connection.
            m_state = 0;
            connectionTriggerFailed();
            OSW_debugOut(1, "MapRouter::%s() MAP [ph+nad] disconnected: phone[%s] nad[%s]", __func__,
                         util::toString(p), util::toString(n));
            break;
        case util::ConnectionMode::phone:
        case util::ConnectionMode::nad: {
            const ProfileProxyService side = m_connMode == util::ConnectionMode::phone ? ph : nad;
            m_state = 0;
            if (instance(side).m_state == S::disconnected) {
                OSW_debugOut(1, "MapRouter::%s() MAP [%s] disconnected", __func__, toString(side));
            } else {
                OSW_debugOut(
                    0, side == ph ? "MAP [ph] wrong connection state" : "MAP [nad] wrong connection state");
                r = util::Status::failed;
            }
            if (side == ph) {
                OSW_debugOut(1, "MapRouter::%s() MAP [ph] disconnected: connection trigger failed[%d]",
                             __func__, m_triggerInProgress);
                connectionTriggerFailed();
            }
            break;
        }
        default:
            m_state = 0;
            connectionTriggerFailed();
            OSW_debugOut(0, "wrong connection state");
            return;
    }
    // Both kinds of disconnection, asked for or lost, meet a waiting request.
    m_disconnectRequested = false;
    if (m_listener != nullptr) {
        m_listener->onMapProxyDisconnected(r, m_address);
    }
}

// The class id picks the handler, and events of other classes are ignored. The asserted cast
// guards against an event whose id and type disagree.
void MapRouter::onServiceEvent(ProfileProxyService side, const util::Event& event) {
    if (event.getClassId() == bt::ConnectionEvent::classId) {
        onServiceBtConnEvent(side, event);
    } else if (event.getClassId() == map::MapEvent::classId) {
        const auto* mapEv = dynamic_cast<const map::MapEvent*>(&event);
        OSW_ASSERT(mapEv != nullptr);
        onServiceMapEvent(side, *mapEv);
    }
}

void MapRouter::onServiceBtConnEvent(ProfileProxyService side, const util::Event& event) {
    const auto* connEv = dynamic_cast<const bt::ConnectionEvent*>(&event);
    OSW_ASSERT(connEv != nullptr);
    OSW_debugOut(1, "MapRouter::%s() event[%s]", __func__, connEv->getEventIdAsStr());
    const auto id = connEv->getEventId();
    const auto& parcels = connEv->getParcels();
    // The id is tested first, so the profile parcel is read just from the two events used here.
    if ((id != bt::ConnectionEvents::Connected && id != bt::ConnectionEvents::Disconnected) ||
        parcels.get<bt::BtProfile>("profile") != bt::BtProfile::MAP) {
        return;
    }
    if (id == bt::ConnectionEvents::Disconnected) {
        // A side already down has nothing to take down: its end told once more.
        if (instance(side).m_state != S::disconnected) {
            linkDown(side);
        }
        return;
    }
    // A Connected event can carry a failure: both codes must be 0 for the side to count as linked.
    const bool ok = parcels.get<unsigned long>("btstatus") == 0 && parcels.get<uint8_t>("errcode") == 0;
    // The event may belong to the relink of a restarted service; the router's state then stays as
    // it was.
    if (instance(side).restartLinked(ok)) {
        return;
    }
    // Outside state 1 no attempt is open that this event could settle.
    if (m_state != 1) {
        OSW_debugOut(0, "unexpected connection event %d", m_state);
        return;
    }
    instance(side).m_requests.newSession();
    instance(side).m_state = ok ? S::connected : S::disconnected;
    processConnectionResult();
}

// Connection by trigger and privacy ----------------------------------------------------------------

void MapRouter::connectingByTrigger() {
    // Without a device address or a usable proxy no attempt can start, so the operation ends at
    // once and the phone's next one gets its turn.
    if (m_address.isZero() || !m_phProxy.usable()) {
        OSW_debugOut(1, "MapRouter::%s() BT address is zero - service unavailable", __func__);
        endOperation(record(ph), kServiceUnavailable);
        checkProxyContinue(ph);
        return;
    }
    // Back to 1 even if the nad is linked, so a success passes through 3 and the readiness check
    // again.
    m_state = 1;
    m_phProxy.m_state = S::connecting;
    // From now on the operation waits for the link: whatever ends the attempt ends it too.
    m_triggerInProgress = true;
    OSW_debugOut(1, "MapRouter::%s() [ph] connecting by trigger", __func__);
    m_phProxy.linkUp([this](const util::Status& s, const ErrorCode& ec) { onLinkAnswer(ph, s, ec, true); });
}

void MapRouter::connectionTriggerResult(ProfileProxyService side) {
    if (side == ph && m_triggerInProgress) {
        // Cleared before the operation goes on, since it no longer waits for the link.
        m_triggerInProgress = false;
        // The head unit may have ended the operation while the link was being set up.
        if (m_currentServer == nullptr) {
            OSW_debugOut(1, "MapRouter::%s() the operation that linked the phone has gone", __func__);
            return;
        }
        MapProxyParams& rec = record(ph);
        // Puts the held event back into the server's parameters, so the operation runs as if the
        // stack had just delivered it.
        rec.m_server.parms.event = MAP_EVENT_CONTINUE;
        rec.m_server.parms.oper = m_currentOper;
        onMapEventContinue(&rec.m_server, m_currentOper, m_deferredFinal);
        return;
    }
    OSW_debugOut(1, "MapRouter::%s() MAP ConnectionResult: trigger failed", __func__);
    // Also reached on ordinary connections without a trigger, where the call returns at once.
    connectionTriggerFailed();
}

// May be called on any failure path: without a trigger it does nothing, and a second call finds
// the flag cleared.
void MapRouter::connectionTriggerFailed() {
    if (!m_triggerInProgress) {
        return;
    }
    OSW_debugOut(1, "MapRouter::%s() MAP connection trigger failed", __func__);
    m_triggerInProgress = false;
    // The operation may have gone already. The phone's queue is still moved on below, or later
    // operations would be stuck behind it.
    if (m_currentServer != nullptr) {
        endOperation(record(ph), kServiceUnavailable);
    }
    checkProxyContinue(ph);
}

void MapRouter::onEvent(const util::Event& event) {
    // The base class sees each event first, including those that are ignored here.
    ProfileRouterBase::onEvent(event);
    if (event.getClassId() != util::SystemEvent::classId) {
        return;
    }
    const auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
    OSW_ASSERT(sysEv);
    // The router hears the notifier it emits to, so its own events are passed over.
    if (sysEv->getOrigin() == static_cast<ProfileRouterBase*>(this) ||
        sysEv->getSystemEventId() != util::SystemEvents::privacyMode) {
        return;
    }
    const bool mode = sysEv->getParcels().get<bool>("mode");
    OSW_debugOut(1, "MapRouter::%s() privacy mode changed[%d]", __func__, mode);
    // Switching privacy off needs nothing here. While a trigger runs, the outcome of the attempt
    // ends the operation.
    if (!mode || m_triggerInProgress) {
        return;
    }
    // Privacy mode ends the operations that wait at a server, with service unavailable; the links
    // themselves stay up.
    if (hasPhone(m_connMode)) {
        releaseWaitingServer(ph, "MapRouter::%s() disconnection phone - server continue");
    }
    if (hasNad(m_connMode)) {
        releaseWaitingServer(nad, "MapRouter::%s() disconnection nad - server continue");
    }
}
