/*
 * Registers the head unit's PBAP server and links two gateway services behind it, one for the
 * phone and one for the modem. activate() comes first; createServiceLink() then links the sides of
 * the chosen mode, and their answers and connection events meet in processConnectionResult().
 * After a success the linked sides are asked whether their data is ready; with two sides up the
 * call histories are merged, with one they are announced as they are. m_state carries the
 * progress: 0 down, 1 linking, 2 unlinking, 3 linked, 5 call lists ready. A lost link goes through
 * linkDown(), which ends what waited on that side.
 */
#include "hu/src/PbapRouter.h"

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debug.h"
#include "util/event/SystemEvent.h"

// Points to the one live router: the constructor asserts that there is none yet, and the
// destructor clears the pointer if it still refers to the object being destroyed.
PbapRouter* PbapRouter::m_instance = nullptr;

namespace {
constexpr const char* kZeroAddress = "00:00:00:00:00:00";
constexpr uint16_t kServerSetting = 0x1012;
// Results of the link calls, logged through btStatusToString(). With kPending the outcome follows
// later through the listener; kInProgress answers a disconnection request while another one is
// running.
constexpr unsigned long kSuccess = 0;
constexpr unsigned long kFailed = 1;
constexpr unsigned long kPending = 2;
constexpr unsigned long kInProgress = 19;
constexpr util::Status kBusy = static_cast<util::Status>(6);

// Modes are tested as bits, 1 for the phone and 2 for the modem: a mode of value 3 passes both
// tests, a mode of value 2 just hasNad().
bool hasPhone(util::ConnectionMode m) {
    return (static_cast<unsigned>(m) & 1u) != 0;
}
bool hasNad(util::ConnectionMode m) {
    return (static_cast<unsigned>(m) & 2u) != 0;
}
const char* stateText(util::ConnectionState s) {
    return util::toString(s);
}
}  // namespace

PbapRouter::PbapRouter(tarn::armi::IoService& io, SystemEventNotifier& notifier)
    : util::EventEmitter("PbapRouter"),
      ProfileRouterBase(io, notifier),
      m_phProxy(ph, PbapServerInterface::phoneServiceSocketPath, "PbapServer", this),
      m_nadProxy(nad, PbapServerInterface::nadServiceSocketPath, "PbapServer", this),
      m_hu(io, "PbapRouter[hu]") {
    if (m_instance != nullptr) {
        OSW_ASSERT(("PbapRouter is already instantiated") == 0);
    }
    m_instance = this;
    m_phProxy.restartWhenGivenUp();
    m_nadProxy.restartWhenGivenUp();
}

PbapRouter::~PbapRouter() {
    // Calls the proxies complete while they close end quietly.
    m_closing = true;
    if (m_disconnectTimer) {
        m_disconnectTimer->cancel();
    }
    if (m_mergeTimer) {
        m_mergeTimer->cancel();
    }
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

// The head unit's requests run here: one that a gateway's call queue cannot take is refused as
// the service being unavailable.
void PbapRouter::post(std::function<void()> task) {
    // The task runs from the loop, after the current handler has returned. The weak pointer is
    // tested first because the router may be destroyed while the task is queued; the captured this
    // must not be touched then.
    std::weak_ptr<int> alive = m_alive;
    asio::post(m_ioService, [this, alive, task = std::move(task)] {
        if (!alive.expired()) {
            tarn::armi::refuseWhenBusy(task, [this] {
                OSW_debugOut(1, "PbapRouter::%s() [sr] service busy - operation refused", "post");
                refuse();
            });
        }
    });
}

// Registers the server, opens the sides of the mode and connects to the notifier last, so system
// events arrive only at a router that is fully open. A failure to open a side returns false with
// m_registered still true, and that flag is what makes a later deactivate() deregister the server.
bool PbapRouter::activate(util::ConnectionMode mode) {
    if (static_cast<unsigned>(mode) == 0) {
        OSW_debugOut(1, "PbapRouter::%s() allowed modes - none", __func__);
        OSW_debugOut(1, "PbapRouter::%s() [%d] allowedModes[%s]", __func__, 0, util::toString(mode));
        return false;
    }
    m_allowedModes = mode;
    m_closing = false;
    m_registerParams.callback = &PbapRouter::serverStaticCallback;
    m_registerParams.setting = kServerSetting;
    const BtStatus status = PBAP_RegisterServerEx(&m_server, &m_registerParams);
    OSW_debugOut(1, "PbapRouter::%s() PBAP_RegisterServerEx[%s]", __func__, bt::btStatusToString(status));
    if (status != BT_STATUS_SUCCESS) {
        OSW_debugOut(1, "PbapRouter::%s() [%d] allowedModes[%s]", __func__, 0, util::toString(mode));
        return false;
    }
    m_registered = true;
    if ((hasNad(mode) && !m_nadProxy.open(m_ioService)) || (hasPhone(mode) && !m_phProxy.open(m_ioService))) {
        OSW_debugOut(1, "PbapRouter::%s() [%d] allowedModes[%s]", __func__, 0, util::toString(mode));
        return false;
    }
    m_notifier.connect(static_cast<ProfileRouterBase*>(this), "PbapRouter");
    OSW_debugOut(1, "PbapRouter::%s() [%d] allowedModes[%s]", __func__, 1, util::toString(mode));
    return true;
}

bool PbapRouter::deactivate() {
    m_notifier.disconnect(static_cast<ProfileRouterBase*>(this));
    // Set before the proxies close: calls that complete with an error while closing then return
    // early from gone() and are not handled as lost links.
    m_closing = true;
    m_phProxy.close();
    m_nadProxy.close();
    if (!m_registered) {
        return false;
    }
    // The event group is prepared before the disconnect is asked for, so that an event arriving at
    // once is not missed by the wait below. If the wait runs out, this is logged and the server is
    // deregistered all the same.
    m_eventGroup.cancel();
    m_eventGroup.setEvents(false, {{4, 2, false}});
    const BtStatus tp = PBAP_ServerTpDisconnect(&m_server);
    OSW_debugOut(1, "PbapRouter::%s() PBAP_ServerTpDisconnect[%s]", __func__, bt::btStatusToString(tp));
    if (tp == BT_STATUS_PENDING && !m_eventGroup.wait(2000)) {
        OSW_debugOut(0, "PBAP Server - disconnect failed");
    }
    m_eventGroup.cancel();
    const BtStatus status = PBAP_DeregisterServer(&m_server);
    OSW_debugOut(1, "PbapRouter::%s() PBAP_DeregisterServer[%s]", __func__, bt::btStatusToString(status));
    // Stays true when deregistering fails, so that a further deactivate() tries again instead of
    // returning early.
    m_registered = status != BT_STATUS_SUCCESS;
    return status == BT_STATUS_SUCCESS;
}

// Drops the head unit's transport alone: the server stays registered and the links to the sides
// are not touched. The stack's status is returned as it is, so pending is a possible result.
unsigned long PbapRouter::disconnectHuDevice() {
    if (!m_registered) {
        return kFailed;
    }
    const BtStatus status = PBAP_ServerTpDisconnect(&m_server);
    OSW_debugOut(1, "PbapRouter::%s() [%s]", __func__, bt::btStatusToString(status));
    return status;
}

const std::string& PbapRouter::mergedList(CallListId id) const {
    switch (id) {
        case ich:
            return m_ichList;
        case och:
            return m_ochList;
        case mch:
            return m_mchList;
        default:
            return m_cchList;
    }
}

// Links ---------------------------------------------------------------------------------------

unsigned long PbapRouter::createServiceLink(util::ConnectionMode mode, const bt::BtAddress& address) {
    // kPending tells the caller to wait for onPbapProxyConnected(); the other results are final
    // and come without a listener call. When linked already (state 3 or 5), the same address gives
    // kSuccess and a different one kFailed, so a change of phone needs a disconnection first. A
    // link being set up or taken down also gives kFailed.
    unsigned long result = kPending;
    if (m_state == 3 || m_state == 5) {
        if (address == m_address) {
            OSW_debugOut(1, "PbapRouter::%s() already connected", __func__);
            result = kSuccess;
        } else {
            result = kFailed;
        }
    } else if (m_state == 1 || m_state == 2) {
        result = kFailed;
    } else if (mode == util::ConnectionMode::phone && address.isTarnPoolAddress()) {
        OSW_debugOut(0, "not allowed - bt address is wrong");
        result = kFailed;
    } else if (static_cast<unsigned>(mode) == 0) {
        OSW_debugOut(0, "wrong connection mode");
        result = kFailed;
    } else {
        // A pool address rules out the phone but not the modem. The reduced mode is what
        // m_connMode keeps, so the later checks do not wait for a phone that was not asked.
        if (mode == util::ConnectionMode::phoneAndNad && address.isTarnPoolAddress()) {
            mode = util::ConnectionMode::nad;
            OSW_debugOut(1, "PbapRouter::%s() phone service excluded - bt address is wrong", __func__);
        }
        m_state = 1;
        m_connMode = mode;
        m_address = address;
        if (hasPhone(mode) && m_phProxy.usable()) {
            m_phProxy.m_state = util::ConnectionState::connecting;
            OSW_debugOut(1, "%s() [ph] connecting", __func__);
            m_phProxy.linkUp(
                [this](const util::Status& s, const ErrorCode& ec) { onLinkAnswer(ph, s, ec, false); });
        }
        if (hasNad(mode) && m_nadProxy.usable()) {
            m_nadProxy.m_state = util::ConnectionState::connecting;
            OSW_debugOut(1, "%s() [nad] connecting", __func__);
            m_nadProxy.linkUp(
                [this](const util::Status& s, const ErrorCode& ec) { onLinkAnswer(nad, s, ec, false); });
        }
    }
    OSW_debugOut(1, "PbapRouter::%s() [%s] connMode[%s] addr[%s]", __func__, bt::btStatusToString(result),
                 util::toString(m_connMode), address.toString().c_str());
    return result;
}

void PbapRouter::onLinkAnswer(ProfileProxyService side, const util::Status& status, const ErrorCode& ec,
                              bool trigger) {
    if (gone(side, __func__, ec)) {
        return;
    }
    if (trigger) {
        OSW_debugOut(1, "PbapRouter::%s() Phone PBAP createServiceLink[%s] addr[%s]", __func__,
                     util::toString(status), m_address.toString().c_str());
    } else if (side == ph) {
        OSW_debugOut(1, "PbapRouter::%s() createServiceLink[ph][%s] addr[%s]", __func__,
                     util::toString(status), m_address.toString().c_str());
    } else {
        OSW_debugOut(1, "PbapRouter::%s() createServiceLink[nad][%s]", __func__, util::toString(status));
    }
    // The final result then comes as a connection event, which onConnectionEvent() accepts while
    // m_state is 1.
    if (status == util::Status::pending) {
        return;
    }
    // Up or not: nothing of the side's earlier link applies to what follows.
    instance(side).m_requests.newSession();
    instance(side).m_state = status == util::Status::success ? util::ConnectionState::connected
                                                             : util::ConnectionState::disconnected;
    processConnectionResult();
}

std::string PbapRouter::linkAddress(ProfileProxyService side) const {
    return side == nad ? kZeroAddress : m_address.toString();
}

// Called whenever a side's link attempt ends. In phone-and-modem mode it waits until neither side
// is connecting, and then one connected side is enough: phone failed and modem connected gives
// state 3 and success. With no side up the state returns to 0, and an operation that waited for
// the phone is refused.
void PbapRouter::processConnectionResult() {
    unsigned long r = kFailed;
    const util::ConnectionState p = m_phProxy.m_state, n = m_nadProxy.m_state;
    switch (m_connMode) {
        case util::ConnectionMode::phoneAndNad:
            if (p == util::ConnectionState::connecting || n == util::ConnectionState::connecting) {
                OSW_debugOut(1, "PbapRouter::%s() [ph+nad] connection in progress: phone[%s] nad[%s]",
                             __func__, stateText(p), stateText(n));
                return;
            }
            if (p == util::ConnectionState::connected || n == util::ConnectionState::connected) {
                m_state = 3;
                r = kSuccess;
                OSW_debugOut(1, "PbapRouter::%s() [ph+nad] connected: phone[%s] nad[%s]", __func__,
                             stateText(p), stateText(n));
            } else {
                m_state = 0;
                connectionTriggerFailed();
                OSW_debugOut(1, "PbapRouter::%s() [ph+nad] connection failed: phone[%s] nad[%s]", __func__,
                             stateText(p), stateText(n));
            }
            break;
        case util::ConnectionMode::phone:
            if (p == util::ConnectionState::connected) {
                m_state = 3;
                r = kSuccess;
                OSW_debugOut(1, "PbapRouter::%s() [ph] connected", __func__);
            } else {
                m_state = 0;
                connectionTriggerFailed();
                OSW_debugOut(1, "PbapRouter::%s() [ph] connection failed", __func__);
            }
            break;
        case util::ConnectionMode::nad:
            if (n == util::ConnectionState::connected) {
                m_state = 3;
                r = kSuccess;
                OSW_debugOut(1, "PbapRouter::%s() [nad] connected", __func__);
            } else {
                m_state = 0;
                OSW_debugOut(1, "PbapRouter::%s() [nad] connection failed", __func__);
            }
            break;
        default:
            m_state = 0;
            connectionTriggerFailed();
            OSW_debugOut(0, "proxy connection mode unspecified");
            return;
    }
    // A disconnection asked for during state 1 was just noted. It is carried out now, and the
    // listener hears of its end rather than of a connection that is about to go. If the attempt
    // failed there is nothing to take down, so the flag is dropped and the failure is reported as
    // usual.
    if (m_state != 0 && m_disconnectRequested) {
        OSW_debugOut(
            1, "PbapRouter::%s() disconnection was requested while connection was in progress - disconnect",
            __func__);
        disconnectServiceLink();
        return;
    }
    m_disconnectRequested = false;
    if (m_listener != nullptr) {
        m_listener->onPbapProxyConnected(static_cast<util::Status>(r), m_address);
    }
    if (r == kSuccess) {
        getServerFeatures();
    }
}

// In state 1 nothing is sent yet: the request is remembered and processConnectionResult() acts on
// it, which is why the result is kPending there too. From state 3 or 5 the usable sides of the
// mode are released, and processDisconnectionResult() reports the end to the listener.
unsigned long PbapRouter::disconnectServiceLink() {
    unsigned long result = kPending;
    if (m_state == 0) {
        OSW_debugOut(1, "PbapRouter::%s() already disconnected", __func__);
        result = kFailed;
    } else if (m_state == 1) {
        m_disconnectRequested = true;
        OSW_debugOut(1, "PbapRouter::%s() connection in progress - disconnection after connection finished",
                     __func__);
    } else if (m_state == 2) {
        result = kInProgress;
    } else {
        m_state = 2;
        if (hasPhone(m_connMode) && m_phProxy.usable()) {
            m_phProxy.m_state = util::ConnectionState::disconnecting;
            OSW_debugOut(1, "PbapRouter::%s() [ph] disconnecting", __func__);
            m_phProxy.release(
                [this](const util::Status& s, const ErrorCode& ec) { onDisconnectAnswer(ph, s, ec); });
        }
        if (hasNad(m_connMode) && m_nadProxy.usable()) {
            m_nadProxy.m_state = util::ConnectionState::disconnecting;
            OSW_debugOut(1, "PbapRouter::%s() [nad] disconnecting", __func__);
            m_nadProxy.release(
                [this](const util::Status& s, const ErrorCode& ec) { onDisconnectAnswer(nad, s, ec); });
        }
    }
    OSW_debugOut(1, "PbapRouter::%s() [%s]", __func__, bt::btStatusToString(result));
    return result;
}

void PbapRouter::onDisconnectAnswer(ProfileProxyService side, const util::Status& status,
                                    const ErrorCode& ec) {
    if (gone(side, __func__, ec)) {
        return;
    }
    if (side == ph) {
        OSW_debugOut(1, "PbapRouter::%s() disconnectServiceLink[ph][%s] addr[%s]", __func__,
                     util::toString(status), m_address.toString().c_str());
    } else {
        OSW_debugOut(1, "PbapRouter::%s() disconnectServiceLink[nad][%s]", __func__, util::toString(status));
    }
    // With pending, the Disconnected event finishes the job. A final status leads to linkDown()
    // whether it reports success or not, so a failed release does not leave the side in
    // disconnecting.
    if (status == util::Status::pending) {
        return;
    }
    // A phone busy with the head unit's operation keeps its link: that operation goes.
    if (side == ph && status == kBusy && m_huSide == ph) {
        endHuOperation();
        cutAtSide();
    }
    linkDown(side);
}

// Tells an answer's handler whether the call failed at the connection to the service; on true the
// handler must return, since the loss has been dealt with here. A side that was connecting counts
// as a failed attempt, one that was up or being released goes through linkDown(), and one already
// down just gets a new session.
bool PbapRouter::gone(ProfileProxyService side, const char* function, const ErrorCode& ec) {
    if (!ioError("PbapRouter", function, ec)) {
        return false;
    }
    if (m_closing) {
        return true;
    }
    PbapProxyInstance& s = instance(side);
    OSW_debugOut(1, "PbapRouter::%s() [%s] service gone", __func__, toString(side));
    if (s.m_state == util::ConnectionState::connecting) {
        s.m_requests.newSession();
        s.m_state = util::ConnectionState::disconnected;
        // The waiting operation needs the phone, so it is refused at once.
        // processConnectionResult() alone would not do that when the modem is connected, because
        // one side up counts as success there.
        if (m_triggerInProgress && side == ph) {
            connectionTriggerFailed();
        }
        processConnectionResult();
    } else if (s.m_state != util::ConnectionState::disconnected) {
        linkDown(side);
    } else {
        s.m_requests.newSession();
    }
    return true;
}

// The side's link is down: the head unit's operation there ends once, and nothing of the side's
// earlier session applies any more.
void PbapRouter::linkDown(ProfileProxyService side) {
    // When this returns true the proxy has taken over the end of the link for its restart, and the
    // steps below, which report a real loss, are left out.
    if (instance(side).relinkAfterRelease()) {
        return;
    }
    if (m_huSide == side) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] link lost during operation[%s] - server abort", __func__,
                     toString(side), pbap::operToStr(static_cast<uint8_t>(m_currentOper)));
        endHuOperation();
        m_huSide = -1;
        m_pullAtSide = false;
    }
    instance(side).m_requests.newSession();
    // A new link starts at the root folder. Without this reset, restoreLink() could later replay a
    // path that belonged to the lost session.
    instance(side).m_folder = setpath::root();
    sideDown(side);
    processDisconnectionResult();
}

// A restart's relink takes the side back to its root folder: the folder the head unit's steps
// had put it in is set again before the next pull (in phone-and-modem mode every pull sets it).
void PbapRouter::restoreLink(ProfileProxyService side) {
    PbapProxyInstance& s = instance(side);
    if (!setpath::atRoot(s.m_folder)) {
        OSW_debugOut(1, "PbapRouter::%s() [%s] path[%s] set again before the next pull", __func__,
                     toString(side), pathVectorToString(s.m_folder).c_str());
        // The replayed steps go in front of those already queued, because each step starts from
        // the folder reached before it. With the side in telecom and a step to pb waiting, telecom
        // must be entered first. dontCreate keeps the replay from making folders that are missing.
        m_setPhonebookQueue.splice(m_setPhonebookQueue.begin(),
                                   setpath::replay(s.m_folder, pbap::SetPbFlag::dontCreate));
    }
    s.restored(true);
}

// A side's link went down: a merge pull of that side ends with it.
void PbapRouter::sideDown(ProfileProxyService side) {
    PbapProxyInstance& s = instance(side);
    s.m_state = util::ConnectionState::disconnected;
    // Worked out before the fields are cleared. The id counts as well as m_pulling, because a side
    // that has finished its pull keeps its id while the other side is still busy.
    const bool merging = s.m_pulling || s.m_callListId != none;
    s.m_pulling = false;
    s.m_callListId = none;
    s.m_calllistsQueryPending = false;
    s.m_phonebookQueryPending = false;
    if (merging && (m_nadCallListData || m_phCallListData)) {
        // Posted because linkDown() goes on to processDisconnectionResult(), which clears the
        // ready flags: run directly, the last history could set m_calllistsReady just before it is
        // cleared. Text the lost side had already delivered stays in the merge, and a side still
        // pulling is waited for.
        post([this] {
            if (m_nadCallListData || m_phCallListData) {
                processCallListResult();
            }
        });
    }
}

void PbapRouter::onConnectionEvent(ProfileProxyService side, const util::Event& event) {
    const auto* connEv = dynamic_cast<const bt::ConnectionEvent*>(&event);
    OSW_ASSERT(connEv != nullptr);
    OSW_debugOut(1, "PbapRouter::%s() event[%s]", __func__, connEv->getEventIdAsStr());
    const auto id = connEv->getEventId();
    const auto& parcels = connEv->getParcels();
    if ((id != bt::ConnectionEvents::Connected && id != bt::ConnectionEvents::Disconnected) ||
        parcels.get<bt::BtProfile>("profile") != bt::BtProfile::PBAP) {
        return;
    }
    if (id == bt::ConnectionEvents::Disconnected) {
        // A side already down has nothing to take down: its end told once more.
        if (instance(side).m_state != util::ConnectionState::disconnected) {
            linkDown(side);
        }
        return;
    }
    // Both codes must be 0. A Connected event with either one set is handled as a failed attempt,
    // not as a link.
    const bool ok = parcels.get<unsigned long>("btstatus") == 0 && parcels.get<uint8_t>("errcode") == 0;
    if (instance(side).restartLinked(ok)) {
        return;
    }
    // Outside state 1 no attempt is open, so the event must not change the side's state or report
    // a connection a second time.
    if (m_state != 1) {
        OSW_debugOut(0, "unexpected connection event");
        return;
    }
    instance(side).m_requests.newSession();
    instance(side).m_state = ok ? util::ConnectionState::connected : util::ConnectionState::disconnected;
    processConnectionResult();
}

// Called after a side has gone down. The ready flags fall even if the other side stays up. In
// phone-and-modem mode the listener is told once both sides are disconnected; with one still
// connected in state 3 or 5 the state is kept and nothing is reported. With one side alone in the
// mode, its loss takes the router to state 0.
void PbapRouter::processDisconnectionResult() {
    m_calllistsReady = false;
    m_phonebookReady = false;
    const util::ConnectionState p = m_phProxy.m_state, n = m_nadProxy.m_state;
    util::Status status = util::Status::success;
    switch (m_connMode) {
        case util::ConnectionMode::phoneAndNad:
            if (p == util::ConnectionState::disconnecting || n == util::ConnectionState::disconnecting) {
                OSW_debugOut(1, "PbapRouter::%s() [ph+nad] connection in progress: phone[%s] nad[%s]",
                             __func__, stateText(p), stateText(n));
                return;
            }
            if (p == util::ConnectionState::disconnected && n == util::ConnectionState::disconnected) {
                m_state = 0;
                connectionTriggerFailed();
                OSW_debugOut(1, "PbapRouter::%s() [ph+nad] disconnected: phone[%s] nad[%s]", __func__,
                             stateText(p), stateText(n));
                m_disconnectRequested = false;
                if (m_listener != nullptr) {
                    m_listener->onPbapProxyDisconnected(util::Status::success, m_address);
                }
            } else if (m_state == 1) {
                // A side lost during linking is a failed attempt of that side: the other one may
                // still bring the link up, so the connection result is worked out instead of a
                // disconnection.
                OSW_debugOut(0, "[ph+nad] ph or nad disconnected - probably not allowed");
                if (p == util::ConnectionState::disconnected) {
                    connectionTriggerFailed();
                }
                processConnectionResult();
            }
            return;
        case util::ConnectionMode::phone:
            m_state = 0;
            if (p == util::ConnectionState::disconnected) {
                OSW_debugOut(1, "PbapRouter::%s() [ph] disconnected", __func__);
            } else {
                OSW_debugOut(0, "[ph] wrong connection state");
                status = util::Status::failed;
            }
            OSW_debugOut(1, "PbapRouter::%s() PBAP [ph] disconnected: connection trigger failed[%d]",
                         __func__, m_triggerInProgress);
            connectionTriggerFailed();
            break;
        case util::ConnectionMode::nad:
            m_state = 0;
            if (n == util::ConnectionState::disconnected) {
                OSW_debugOut(1, "PbapRouter::%s() [nad] disconnected", __func__);
            } else {
                OSW_debugOut(0, "[nad] wrong connection state");
                status = util::Status::failed;
            }
            break;
        default:
            connectionTriggerFailed();
            m_state = 0;
            OSW_debugOut(0, "wrong connection state");
            return;
    }
    m_disconnectRequested = false;
    if (m_listener != nullptr) {
        m_listener->onPbapProxyDisconnected(status, m_address);
    }
}

// Readiness -----------------------------------------------------------------------------------

void PbapRouter::getServerFeatures() {
    for (PbapProxyInstance* s : {&m_phProxy, &m_nadProxy}) {
        if (s->m_state != util::ConnectionState::connected || !s->usable()) {
            // A side that is not up will not answer; a pending flag left set would make
            // sidesAgree() wait without end.
            s->m_calllistsQueryPending = false;
            s->m_phonebookQueryPending = false;
            continue;
        }
        s->m_calllistsQueryPending = true;
        s->m_phonebookQueryPending = true;
        const ProfileProxyService side = s->m_service;
        // The three queries are bound to the tag of the present session, which keeps their answers
        // apart from those of a link set up later.
        const util::RequestTag link = s->m_requests.sessionTag();
        s->m_proxy->getProfileFeatures(s->m_requests.bind(
            link, "features",
            [this, side, link](const PbapServerInterface::FeaturesResult& r, const ErrorCode& ec) {
                if (gone(side, "getServerFeatures", ec)) {
                    return;
                }
                // The features are used for the log alone, so a failure here does not stop the two
                // readiness queries that follow.
                if (std::get<0>(r) != util::Status::success) {
                    OSW_debugOut(1, "PbapRouter::%s() [%s] features failed", "getServerFeatures",
                                 toString(side));
                } else {
                    std::string books, features;
                    for (auto b : std::get<2>(r)) {
                        books += std::string(pbap::toString(b)) + " ";
                    }
                    for (auto f : std::get<3>(r)) {
                        features += std::string(pbap::toString(f)) + " ";
                    }
                    OSW_debugOut(1, "PbapRouter::%s() [%s] features: ver[%x] phonebooks[%s] features[%s]",
                                 "getServerFeatures", toString(side), std::get<1>(r), books.c_str(),
                                 features.c_str());
                }
                PbapProxyInstance& s = instance(side);
                // The link may have gone while the features query was on its way; sideDown() has
                // then cleared the pending flags.
                if (!s.usable() || s.m_state != util::ConnectionState::connected) {
                    return;
                }
                s.m_proxy->areCalllistsReady(s.m_requests.bind(
                    link, "call lists ready", [this, side](const bool& ready, const ErrorCode& e) {
                        if (gone(side, "getServerFeatures", e)) {
                            return;
                        }
                        OSW_debugOut(1, "PbapRouter::%s() [%s] server callist ready[%d]", "getServerFeatures",
                                     toString(side), ready);
                        instance(side).m_calllistsReady = ready;
                        instance(side).m_calllistsQueryPending = false;
                        processServerCalllistsReady();
                    }));
                s.m_proxy->isPhonebookReady(s.m_requests.bind(
                    link, "phonebook ready", [this, side](const bool& ready, const ErrorCode& e) {
                        if (gone(side, "getServerFeatures", e)) {
                            return;
                        }
                        OSW_debugOut(1, "PbapRouter::%s() [%s] server phonebook ready[%d]",
                                     "getServerFeatures", toString(side), ready);
                        instance(side).m_phonebookReady = ready;
                        instance(side).m_phonebookQueryPending = false;
                        processServerPhonebookReady();
                    }));
            }));
    }
}

// Takes the flags as member pointers, so call lists and phonebook share one rule: a ready side
// counts if the other is ready too or is disconnected. Phone ready and modem down gives true;
// phone ready and modem connected but not ready gives false, as does a side that is connecting or
// disconnecting. Pending queries are tested first, because a ready flag keeps its earlier value
// until the answer arrives.
bool PbapRouter::sidesAgree(bool PbapProxyInstance::*ready, bool PbapProxyInstance::*pending) const {
    if (m_phProxy.*pending || m_nadProxy.*pending) {
        OSW_debugOut(1, "PbapRouter::%s() wait", __func__);
        return false;
    }
    using S = util::ConnectionState;
    const bool pUp = m_phProxy.m_state == S::connected, nUp = m_nadProxy.m_state == S::connected;
    const bool pDown = m_phProxy.m_state == S::disconnected, nDown = m_nadProxy.m_state == S::disconnected;
    const bool pReady = pUp && m_phProxy.*ready, nReady = nUp && m_nadProxy.*ready;
    if ((pReady && nDown) || (pReady && nReady) || (pDown && nReady)) {
        return true;
    }
    OSW_debugOut(1, "PbapRouter::%s() wait", __func__);
    return false;
}

void PbapRouter::emitReady(util::SystemEvents::EventId id) {
    // The cast gives the event the same base pointer that connect() and disconnect() use for this
    // router; a pointer to another base could have a different address.
    util::SystemEvent event(id, static_cast<ProfileRouterBase*>(this));
    event.getParcels().add<bool>("status") = true;
    m_notifier.emitEvent(event);
}

void PbapRouter::processServerCalllistsReady() {
    // State 5 is turned away, so lists that are already announced are not merged again by a
    // further ready answer; reloadCalllists() goes back to state 3 to get past this test.
    if (m_state != 3 ||
        !sidesAgree(&PbapProxyInstance::m_calllistsReady, &PbapProxyInstance::m_calllistsQueryPending)) {
        return;
    }
    for (CallListId id : {ich, och, mch, cch}) {
        listText(id).clear();
    }
    std::fill(std::begin(m_listSizes), std::end(m_listSizes), 0);
    // Merging needs both sides up at this moment, not just the mode. With one side left, the
    // merged texts stay empty and the lists are announced straight away; otherwise the state
    // remains 3 until processCallListResult() has finished cch.
    if (m_connMode == util::ConnectionMode::phoneAndNad &&
        m_phProxy.m_state == util::ConnectionState::connected &&
        m_nadProxy.m_state == util::ConnectionState::connected) {
        OSW_debugOut(1, "PbapRouter::%s() start call-lists merging", __func__);
        startMerge();
        return;
    }
    m_calllistsReady = true;
    m_state = 5;
    OSW_debugOut(1, "PbapRouter::%s() calllists (no merged) ready for HU", __func__);
    emitReady(util::SystemEvents::pbapRouterCalllistsReady);
    if (m_phonebookReady) {
        phonebookReadyForHu(true);
    }
}

void PbapRouter::phonebookReadyForHu(bool resume) {
    OSW_debugOut(1, "PbapRouter::%s() phonebook ready for HU", __func__);
    if (resume) {
        connectionTriggerResult();
    }
    emitReady(util::SystemEvents::pbapRouterPhonebookReady);
}

void PbapRouter::processServerPhonebookReady() {
    if ((m_state != 3 && m_state != 5) ||
        !sidesAgree(&PbapProxyInstance::m_phonebookReady, &PbapProxyInstance::m_phonebookQueryPending)) {
        return;
    }
    m_phonebookReady = true;
    // The phonebook is not announced ahead of the call lists. The flag set above is enough: the
    // code that announces the lists looks at it and announces the phonebook after them.
    if (!m_calllistsReady) {
        OSW_debugOut(1, "PbapRouter::%s() phonebook ready for HU but callists not ready yet", __func__);
        return;
    }
    // The waiting operation is resumed in state 5 alone. During a reload the state is 3 while
    // m_calllistsReady can still be true; the phonebook is then announced, but the operation waits
    // for the merge to end.
    phonebookReadyForHu(m_state == 5);
}

// True means that the reload was accepted, not that the merge is done or even started:
// processServerCalllistsReady() may still find the sides not ready. The end is told by the
// call-lists event. In the other modes there is nothing to merge.
bool PbapRouter::reloadCalllists() {
    OSW_debugOut(1, "PbapRouter::%s() ", __func__);
    if (m_connMode != util::ConnectionMode::phoneAndNad) {
        return false;
    }
    // The merge takes the sides: a head unit's operation at one of them ends.
    if (m_huSide >= 0) {
        endHuOperation();
        cutAtSide();
    }
    m_state = 3;
    processServerCalllistsReady();
    return true;
}

// Connection by trigger -----------------------------------------------------------------------

void PbapRouter::connectingByTrigger() {
    // Links the phone because the head unit has asked for something that needs it. The address and
    // m_connMode are those of the last createServiceLink(), so before a first link the address is
    // zero and the operation is refused. State 1 is set before linkUp(), as connection events are
    // accepted in that state alone.
    if (m_address.isZero() || !m_phProxy.usable()) {
        OSW_debugOut(1, "PbapRouter::%s() BT address is zero - service unavailable", __func__);
        refuse();
        return;
    }
    m_state = 1;
    m_phProxy.m_state = util::ConnectionState::connecting;
    // From now on the operation waits for the link: whatever ends the attempt ends it too.
    m_triggerInProgress = true;
    OSW_debugOut(1, "PbapRouter::%s() [ph] connecting by trigger", __func__);
    m_phProxy.linkUp([this](const util::Status& s, const ErrorCode& ec) { onLinkAnswer(ph, s, ec, true); });
}

void PbapRouter::connectionTriggerResult() {
    if (!m_triggerInProgress) {
        return;
    }
    m_triggerInProgress = false;
    // The head unit may have ended its operation while the phone was being linked. The link is
    // kept, but there is nothing to continue.
    if (m_currentOper == 0) {
        OSW_debugOut(1, "PbapRouter::%s() the operation that linked the phone has gone", __func__);
        return;
    }
    OSW_debugOut(1, "PbapRouter::%s() PBAP connection trigger continue", __func__);
    m_server.parms.event = PBAP_EVENT_CONTINUE;
    m_server.parms.oper = static_cast<uint8_t>(m_currentOper);
    // Copied now, because m_currentOper may have changed by the time the posted task runs;
    // onContinue() gets the operation that was waiting here.
    const uint8_t oper = static_cast<uint8_t>(m_currentOper);
    post([this, oper] { onContinue(oper); });
}

// Several paths may report the same failure, for example gone() and then
// processConnectionResult(). The flag is cleared before refuse(), so the operation is refused once
// and later calls return at the top.
void PbapRouter::connectionTriggerFailed() {
    if (!m_triggerInProgress) {
        return;
    }
    OSW_debugOut(1, "PbapRouter::%s() PBAP connection trigger failed", __func__);
    m_triggerInProgress = false;
    refuse();
}
