// Hands-free router: links to the gateway services, their state machine, the service-level data
// taken after linking and the choice of gateway for commands.

#include "bt/BtEvents.h"
#include "debug/OSW_debug.h"
#include "hf/HfGwEvent.h"
#include "hu/src/HfRouter.h"
#include "util/tarn_time.h"

namespace {

using State = util::ConnectionState;
// Used just in the log line of localFeatureStep(); it does not mask the word handed to
// HFG_SetLocalFeatures().
constexpr uint32_t kSdkFeatures = 0xFFF;
// Passed as the address when the nad side is linked. The phone side gets the address given by the
// caller of createServiceLink().
constexpr const char* kZeroAddress = "00:00:00:00:00:00";

// The mode is used as a bit mask in this file: bit 1 stands for ph and bit 2 for nad, so 3 means
// both sides. The switches on bits(m_connMode) and tests such as (k & 2) rely on these values.
unsigned bits(util::ConnectionMode mode) {
    return static_cast<unsigned>(mode);
}

const char* stateText(State state) {
    return util::toString(state);
}

}  // namespace

// A lost connection completes the calls to that side with the error: the side's link goes down
// as when its service reports the disconnection, and marlend runs on.
bool HfRouter::failed(const char* function, const ErrorCode& ec, ProfileProxyService side) {
    // Returns true when ec was an error and has been dealt with, so a completion must then leave
    // its result unread. While m_closing is set the error is still reported as handled, but no
    // link state changes and nothing is resumed.
    if (!ioError("HfRouter", function, ec)) {
        return false;
    }
    if (!m_closing) {
        gatewayGone(side);
        if (m_waiting.id != 0 && m_waiting.side == side) {
            resume(m_waiting.id);  // it waits for a reply that does not come
        }
    }
    return true;
}

bool HfRouter::failed(const char* function, const ErrorCode& ec, ProfileProxyService side, ATRequest* req,
                      uint64_t id) {
    if (!failed(function, ec, side)) {
        return false;
    }
    // The base overload runs first and may take the whole link down, which ends in
    // clearAtRequests(). Whether req is still the current one under this id is therefore checked
    // afterwards, so that a request already dropped is not answered.
    if (!m_closing && isCurrent(req, id)) {
        answerWithError(req, hf::CmeError::noConnection);
        nextAtRequest(req);
    }
    return true;
}

void HfRouter::gatewayGone(ProfileProxyService side) {
    // Several calls to one side can fail one after the other. The first takes the side down, and
    // this check lets the later ones return without a second round of disconnection handling.
    if (instance(side).m_state == State::disconnected) {
        return;
    }
    OSW_debugOut(1, "HfRouter::%s() [%s] service gone", __func__, toString(side));
    sideDisconnected(side);
}

void HfRouter::noticeGone(ProfileProxyService side) {
    const HfgProxyInstance& s = instance(side);
    if (s.m_state == State::connected && !isUp(side)) {
        // Posted instead of called, because proxy() and callProxy() come through here while they
        // are still choosing a gateway. Handling the loss in place could change m_connMode and the
        // side states under them. Should two tasks be queued for one loss, gatewayGone() returns
        // early for a side it finds disconnected.
        post([this, side] { gatewayGone(side); });
    }
}

void HfRouter::post(std::function<void()> task) {
    // The tasks capture a raw this. The weak pointer lets a task that is still queued when m_alive
    // is released drop out instead of touching a router that is gone.
    std::weak_ptr<int> alive = m_alive;
    asio::post(m_ioService, [alive, task = std::move(task)] {
        if (!alive.expired()) {
            task();
        }
    });
}

template <class Result>
tarn::armi::Completion<Result> HfRouter::inSession(ProfileProxyService side, const char* function,
                                                   std::function<void(const Result&)> apply,
                                                   std::function<void()> stale) {
    // The tag is taken when the completion is built, that is, at the time of the call. Build the
    // completion right where the call is made, after any step that starts a new session, or its
    // answer will be dropped as stale.
    const util::RequestTag tag = instance(side).m_requests.sessionTag();
    return [this, side, function, tag, apply = std::move(apply), stale = std::move(stale)](
               const Result& result, const ErrorCode& ec) {
        // Exactly one path is taken: an error goes to failed(), an answer from an earlier session
        // runs stale if one was given, and a current answer runs apply. The error is tested before
        // the tag, so stale does not run after a failed call.
        if (failed(function, ec, side)) {
            return;
        }
        const util::RequestScope& scope = instance(side).m_requests;
        if (!scope.isCurrent(tag)) {
            scope.dropped(function, tag);
            if (stale) {
                stale();
            }
            return;
        }
        apply(result);
    };
}

// The answers to what the side's link asked find its session gone.
void HfRouter::sideDown(ProfileProxyService side) {
    // Changes just this side's session and state. The callers go on with processConnectionResult()
    // or processDisconnectionResult(), which work out what the change means for the link as a
    // whole; a new caller must do the same or m_linkState stays behind.
    HfgProxyInstance& s = instance(side);
    s.m_requests.newSession();
    s.m_state = State::disconnected;
}

void HfRouter::awaitLinkChange(ProfileProxyService side) {
    const auto bound = static_cast<uint64_t>(std::chrono::milliseconds(kLinkChangeBound).count());
    // The answer handlers do not stop this timer. When it fires, the callback looks at the state:
    // a side that is connected or disconnected by then has had its answer and is left alone, while
    // one still in between is given up.
    instance(side).m_linkBound.start(tarn_time_scaled_ms(bound), [this, side] {
        const State state = instance(side).m_state;
        if (state == State::connecting || state == State::disconnecting) {
            linkChangeGivenUp(side);
        }
    });
}

// As a failed answer would: the side is not linked, and the late answer finds its session gone.
void HfRouter::linkChangeGivenUp(ProfileProxyService side) {
    // Read before sideDown(), which overwrites the state with disconnected. A side that
    // disconnectSide() is dropping during linking is also held in the connecting state, so its
    // timeout goes to processConnectionResult() too and completes the link attempt.
    const bool connecting = instance(side).m_state == State::connecting;
    OSW_debugOut(1, "HfRouter::%s() [%s] %s not answered in time - given up", __func__, toString(side),
                 connecting ? "createServiceLink" : "disconnectServiceLink");
    sideDown(side);
    connecting ? processConnectionResult() : processDisconnectionResult();
}

bool HfRouter::bothUp() const {
    return isUp(ph) && isUp(nad);
}

bool HfRouter::isActiveCallWhileConnection() const {
    // True just in phone-only mode. The flag is set by processConnectionResult() when the phone
    // already had a call as its link came up, and it is cleared when the link fails or is reset.
    const bool active = (m_linkState == State::connected || m_linkState == State::connecting) &&
                        bits(m_connMode) == 1 && m_activeCallWhileConnection;
    OSW_debugOut(1, "HfRouter::%s() [%d]", __func__, active);
    return active;
}

// A call whose answer is only logged: skipped while one of the same method is pending.
bool HfRouter::callable(const Proxy& gateway, const char* method) {
    return gateway && gateway->isOpen() && !gateway->isCallClosurePending(method);
}

unsigned long HfRouter::createServiceLink(util::ConnectionMode mode, const bt::BtAddress& address,
                                          bool phoneRequired, bool nadRequired) {
    // BT_STATUS_FAILED stands for every refusal: a link to another address, a link change in
    // progress, or a mode or address that is not allowed. BT_STATUS_SUCCESS means already linked
    // to this address. BT_STATUS_PENDING means the attempt has started and its outcome comes later
    // through onHfgProxyConnected().
    unsigned long result = BT_STATUS_FAILED;
    unsigned k = bits(mode);
    if (m_linkState == State::connected) {
        if (address == m_address) {
            OSW_debugOut(1, "HfRouter::%s() already connected", __func__);
            result = BT_STATUS_SUCCESS;
        }
    } else if (m_linkState == State::disconnected) {
        if (k == 1 && address.isTarnPoolAddress()) {
            OSW_ERROR("not allowed - bt address is wrong");
        } else if (k == 0) {
            OSW_ERROR("wrong connection mode");
        } else {
            // A pool address cannot serve the phone side. Mode 1 was refused above, mode 3 (binary
            // 11) shrinks to 2 and goes on with nad alone, and mode 2 stays as it is.
            if ((k & 1) && address.isTarnPoolAddress()) {
                k = 2;
                OSW_debugOut(1, "HfRouter::%s() phone service excluded - bt address is wrong", __func__);
            }
            // Tested after the phone may have been taken out of the mode. With m_allowedModes at
            // 2, mode 3 gives 3 & ~2 = 1 and is refused, but mode 3 with a pool address has become
            // 2, gives 0 and passes.
            if ((k & ~bits(m_allowedModes)) != 0) {
                OSW_ERROR("connection mode %s not allowed",
                          util::toString(static_cast<util::ConnectionMode>(k)));
            } else {
                // The mode, address and required flags are in place before any side is asked,
                // because processConnectionResult() and the answer handlers read them from the
                // members.
                m_linkState = State::connecting;
                m_connMode = static_cast<util::ConnectionMode>(k);
                m_address = address;
                m_phRequired = phoneRequired;
                m_nadRequired = nadRequired;
                if (k & 1) {
                    connectSide(ph, address.toString());
                }
                if (k & 2) {
                    connectSide(nad, kZeroAddress);
                }
                result = BT_STATUS_PENDING;
            }
        }
    }
    OSW_debugOut(1, "HfRouter::%s() [%s] mode[%s] addr[%s] phRequired[%d] nadRequired[%d]", __func__,
                 bt::btStatusToString(result), util::toString(static_cast<util::ConnectionMode>(k)),
                 address.toString().c_str(), phoneRequired, nadRequired);
    return result;
}

// A side whose service has gone fails at once (on the event loop).
void HfRouter::connectSide(ProfileProxyService side, const std::string& address) {
    HfgProxyInstance& s = instance(side);
    s.m_state = State::connecting;
    OSW_debugOut(1, "HfRouter::%s() [%s] connecting", "createServiceLink", toString(side));
    if (!callable(s.m_proxy, "createServiceLink")) {
        // The failure has to wait until createServiceLink() has started both sides. In mode 3 the
        // phone comes first; failing it in place would run processConnectionResult() with nad
        // still disconnected, and the attempt would end as failed before nad was tried.
        post([this, side] { gatewayGone(side); });
        return;
    }
    awaitLinkChange(side);
    s.m_proxy->createServiceLink(
        address, inSession<util::Status>(side, "createServiceLink", [this, side](const util::Status& st) {
            onServiceLinkAnswer(side, st);
        }));
}

void HfRouter::onServiceLinkAnswer(ProfileProxyService side, const util::Status& status) {
    if (side == ph) {
        OSW_debugOut(1, "HfRouter::%s() [ph] createServiceLink[%s] addr[%s]", __func__,
                     util::toString(status), m_address.toString().c_str());
    } else {
        OSW_debugOut(1, "HfRouter::%s() [nad] createServiceLink[%s]", __func__, util::toString(status));
    }
    if (status == util::Status::pending) {
        // Pending decides nothing. The side stays connecting until a connection event settles it
        // or the timer from awaitLinkChange() gives it up.
        return;
    }
    if (status == util::Status::success) {
        instance(side).m_state = State::connected;
    } else {
        sideDown(side);
    }
    processConnectionResult();
}

// Disconnects one side while linking (a required side failed).
void HfRouter::disconnectSide(ProfileProxyService side, bool connecting) {
    // With connecting set, the side is dropped as part of a link attempt and keeps the connecting
    // state. processConnectionResult() then sees the attempt as unfinished until the answer is in.
    // Example: nad is required but failed, so ph goes back to connecting; once it is down both
    // sides are disconnected and the attempt ends as failed.
    instance(side).m_state = connecting ? State::connecting : State::disconnecting;
    OSW_debugOut(1, "HfRouter::%s() [%s] disconnecting", __func__, toString(side));
    const Proxy& gateway = instance(side).m_proxy;
    if (!gateway || !gateway->isOpen()) {
        // Posted so that disconnectServiceLink() can mark both sides as disconnecting first. Run
        // in place for a phone that is gone, it would find nad still connected, and
        // processDisconnectionResult() would switch to nad-only mode in the middle of a full
        // disconnection.
        post([this, side] { gatewayGone(side); });
        return;
    }
    // Started before the check for a pending call, so that a side which merely waits for an
    // earlier disconnectServiceLink is given up in time as well.
    awaitLinkChange(side);
    if (!callable(gateway, "disconnectServiceLink")) {
        return;  // the pending one's answer or the connection event finishes it
    }
    gateway->disconnectServiceLink(inSession<util::Status>(
        side, "disconnectServiceLink",
        [this, side, connecting](const util::Status& st) { onDisconnectAnswer(side, st, connecting); }));
}

void HfRouter::onDisconnectAnswer(ProfileProxyService side, const util::Status& status, bool connecting) {
    if (side == ph && !connecting) {
        OSW_debugOut(1, "HfRouter::%s() [ph] disconnectServiceLink[%s] addr[%s]", __func__,
                     util::toString(status), m_address.toString().c_str());
    } else {
        OSW_debugOut(1, "HfRouter::%s() [%s] disconnectServiceLink[%s]", __func__, toString(side),
                     util::toString(status));
    }
    if (status == util::Status::pending) {
        return;
    }
    // Any final status, a failure included, leaves the side down here. The flag then picks the
    // same result path that the disconnection was started from.
    sideDown(side);
    connecting ? processConnectionResult() : processDisconnectionResult();
}

void HfRouter::processConnectionResult() {
    // Called after each change on a side that is linking, and again for a link the gateway opened
    // itself. It derives m_linkState from the two side states and the mode. While complete stays
    // false the attempt goes on and the listener hears nothing.
    const State p = m_phProxy.m_state;
    const State n = m_nadProxy.m_state;
    bool complete = false;
    util::Status result = util::Status::failed;
    switch (bits(m_connMode)) {
        case 3:
            // One connected side is not enough while the other is still connecting, since a
            // required side may yet fail and undo the link.
            if (p == State::connecting || n == State::connecting) {
                OSW_debugOut(1, "HfRouter::%s() [ph+nad] connection in progress: phone[%s] nad[%s]", __func__,
                             stateText(p), stateText(n));
            } else if (p != State::connected && n != State::connected) {
                m_linkState = State::disconnected;
                OSW_debugOut(1, "HfRouter::%s() [ph+nad] connection failed: phone[%s] nad[%s]", __func__,
                             stateText(p), stateText(n));
                complete = true;
            } else {
                OSW_debugOut(1, "HfRouter::%s() [ph+nad] connected: phone[%s] nad[%s]", __func__,
                             stateText(p), stateText(n));
                // One side is up and the other is down. If the missing side was required, the one
                // that came up is dropped again; complete stays false, and the answer to that
                // disconnection brings control back here with both sides down.
                if (m_nadRequired && n == State::disconnected) {
                    OSW_debugOut(
                        1,
                        "HfRouter::%s() [ph+nad] nad connection required but nad disconnected - disconnect",
                        __func__);
                    disconnectSide(ph, true);
                } else if (m_phRequired && p == State::disconnected) {
                    OSW_debugOut(1,
                                 "HfRouter::%s() [ph+nad] phone connection required but phone disconnected - "
                                 "disconnect",
                                 __func__);
                    disconnectSide(nad, true);
                } else {
                    // A phone that joins the modem's link brings only its own calls along: the
                    // modem's are the ones the router holds already.
                    const bool joins = m_linkState == State::connected;
                    m_linkState = State::connected;
                    // A side that did not come up leaves the mode of the one that did.
                    if (p != State::connected || n != State::connected) {
                        m_connMode =
                            n == State::connected ? util::ConnectionMode::nad : util::ConnectionMode::phone;
                        OSW_debugOut(1, "HfRouter::%s() [ph+nad] one side only - mode[%s]", __func__,
                                     util::toString(m_connMode));
                    }
                    // The local features follow nad whenever it is up, else the phone. The
                    // indicators come from that same side, except when a phone joins: with nad
                    // linked before, the features are based on nad while calls and hold features
                    // are asked of ph.
                    const ProfileProxyService side = n == State::connected ? nad : ph;
                    getPhServiceLevelConnData(side, joins ? ph : side);
                    if (joins) {
                        callListAfterModeChange();
                    }
                    result = util::Status::success;
                    complete = true;
                }
            }
            break;
        case 1:
            if (p == State::connected) {
                m_linkState = State::connected;
                OSW_debugOut(1, "HfRouter::%s() [ph] connected", __func__);
                // Looks at the call state known at this point, before getPhServiceLevelConnData()
                // asks for fresh indicators. This is how a call that was already there when the
                // phone linked is told apart from one reported later.
                if (sideHasCall(ph)) {
                    m_activeCallWhileConnection = true;
                    OSW_debugOut(1, "HfRouter::%s() [ph] active call while connection", __func__);
                }
                getPhServiceLevelConnData(ph, ph);
                result = util::Status::success;
            } else {
                m_linkState = State::disconnected;
                OSW_debugOut(1, "HfRouter::%s() [ph] connection failed", __func__);
            }
            complete = true;
            break;
        case 2:
            if (n == State::connected) {
                m_linkState = State::connected;
                OSW_debugOut(1, "HfRouter::%s() [nad] connected", __func__);
                getPhServiceLevelConnData(nad, nad);
                result = util::Status::success;
            } else {
                m_linkState = State::disconnected;
                OSW_debugOut(1, "HfRouter::%s() [nad] connection failed", __func__);
            }
            complete = true;
            break;
        default:
            m_linkState = State::disconnected;
            m_voiceRecognition = m_activeCallWhileConnection = false;
            OSW_ERROR("proxy connection mode unspecified");
            break;
    }
    if (complete) {
        if (m_linkState == State::disconnected) {
            m_voiceRecognition = m_activeCallWhileConnection = false;
        }
        // disconnectServiceLink() could just note the request while linking was in progress. It is
        // carried out now, in place of telling the listener about a connection, and
        // resetAfterDisconnection() clears the flag at the end. If the attempt failed there is
        // nothing to disconnect, so the flag is dropped and the failure reported.
        if (m_linkState == State::connected && m_disconnectRequested) {
            OSW_debugOut(
                1, "HfRouter::%s() disconnection was requested while connection was in progress - disconnect",
                __func__);
            disconnectServiceLink();
        } else {
            m_disconnectRequested = false;
            if (m_listener != nullptr) {
                m_listener->onHfgProxyConnected(result, m_address);
            }
        }
    }
    // Both sides are reported on each pass, finished or not. The second argument tells them apart:
    // true for nad, false for the phone.
    m_audioRouter.onDeviceHfConnected(m_nadProxy.m_state == State::connected, true);
    m_audioRouter.onDeviceHfConnected(m_phProxy.m_state == State::connected, false);
}

unsigned long HfRouter::disconnectServiceLink() {
    unsigned long result = BT_STATUS_FAILED;
    switch (m_linkState) {
        case State::disconnected:
            OSW_debugOut(1, "HfRouter::%s() already disconnected", __func__);
            break;
        case State::connecting:
            OSW_debugOut(1, "HfRouter::%s() connection in progress - disconnection after connection finished",
                         __func__);
            // The sides are left to finish linking, because their answers are still to come.
            // processConnectionResult() picks the request up once the attempt is complete.
            m_disconnectRequested = true;
            result = BT_STATUS_PENDING;
            break;
        case State::disconnecting:
            result = BT_STATUS_IN_PROGRESS;
            break;
        case State::connected:
            // Set before the sides are asked, so a repeated call gets BT_STATUS_IN_PROGRESS and
            // does not start a second disconnection.
            m_linkState = State::disconnecting;
            if (bits(m_connMode) & 1) {
                disconnectSide(ph, false);
            }
            if (bits(m_connMode) & 2) {
                disconnectSide(nad, false);
            }
            result = BT_STATUS_PENDING;
            break;
    }
    OSW_debugOut(1, "HfRouter::%s() [%s]", __func__, bt::btStatusToString(result));
    return result;
}

void HfRouter::processDisconnectionResult() {
    const State p = m_phProxy.m_state;
    const State n = m_nadProxy.m_state;
    // A side that is still connecting counts as up here, so losing the other one narrows the mode
    // to it and keeps the link data.
    const auto up = [](State s) { return s == State::connected || s == State::connecting; };
    util::Status result = util::Status::success;
    bool reset = true;
    bool notify = true;
    switch (bits(m_connMode)) {
        case 3:
            // With two sides, losing one is no end of the link. Example: mode 3 with the phone
            // connected and nad lost becomes phone-only, m_linkState stays as it was and the
            // listener is not told. The reset runs once neither side is left, or when the states
            // do not fit together.
            reset = false;
            if (p == State::disconnecting || n == State::disconnecting) {
                OSW_debugOut(1, "HfRouter::%s() [ph+nad] connection in progress: phone[%s] nad[%s]", __func__,
                             stateText(p), stateText(n));
            } else if (up(p) && n == State::disconnected) {
                m_connMode = util::ConnectionMode::phone;
                OSW_debugOut(
                    1,
                    "HfRouter::%s() [ph+nad] nad disconnected - switch to phone-only mode: phone[%s] nad[%s]",
                    __func__, stateText(p), stateText(n));
            } else if (p == State::disconnected && up(n)) {
                m_connMode = util::ConnectionMode::nad;
                OSW_debugOut(
                    1,
                    "HfRouter::%s() [ph+nad] phone disconnected - switch to nad-only mode: phone[%s] nad[%s]",
                    __func__, stateText(p), stateText(n));
                showFullBattery();
            } else {
                reset = true;
                m_linkState = State::disconnected;
                if (p == State::disconnected && n == State::disconnected) {
                    OSW_debugOut(1, "HfRouter::%s() [ph+nad] disconnected: phone[%s] nad[%s]", __func__,
                                 stateText(p), stateText(n));
                } else {
                    OSW_ERROR("[ph+nad] wrong proxy instances connection state");
                    result = util::Status::failed;
                }
            }
            break;
        case 1:
        case 2: {
            const ProfileProxyService side = bits(m_connMode) == 1 ? ph : nad;
            m_linkState = State::disconnected;
            if (instance(side).m_state == State::disconnected) {
                OSW_debugOut(1, "HfRouter::%s() [%s] disconnected", __func__, toString(side));
            } else {
                OSW_ERROR("[%s] wrong connection state", toString(side));
                result = util::Status::failed;
            }
            break;
        }
        default:
            m_linkState = State::disconnected;
            notify = false;
            OSW_ERROR("proxy connection mode unspecified");
            break;
    }
    // Holds exactly when the switch above has narrowed mode 3 to one side. In the branch that
    // still waits for a side the mode is 3, and a mode that began as 1 or 2 has reset set.
    if (!reset && bits(m_connMode) != 3) {
        callListAfterModeChange();
    }
    if (reset) {
        // The order matters: resetAfterDisconnection() overwrites the stored call values with 0,
        // so clearCallIndicators() has to run before it. The listener can still be given
        // m_address, which the reset leaves in place.
        clearCallIndicators();
        resetAfterDisconnection(notify);
        if (notify && m_listener != nullptr) {
            m_listener->onHfgProxyDisconnected(result, m_address);
        }
        clearAtRequests();
    }
    m_audioRouter.onDeviceHfConnected(m_nadProxy.m_state == State::connected, true);
    m_audioRouter.onDeviceHfConnected(m_phProxy.m_state == State::connected, false);
    if (reset) {
        // Put off to the event loop, so it runs after this function and its callers have finished
        // with the state they are changing.
        post([this] { endPendingAfterDisconnection(); });
    }
}

void HfRouter::resetAfterDisconnection(bool notifications) {
    // Writes the fields directly, without sending indications. The side states, the feature words
    // and m_dataOwed are left alone: getPhServiceLevelConnData() zeroes the features for the next
    // link, and an owed request is settled when the old answer arrives.
    for (HfgProxyInstance* side : {&m_phProxy, &m_nadProxy}) {
        side->m_call = side->m_callSetup = side->m_callHeld = 0;
        side->m_waitNotified = false;
    }
    m_activeCallWhileConnection = m_voiceRecognition = false;
    m_phRequired = m_nadRequired = m_disconnectRequested = false;
    m_callManager.clear();
    m_networkOperator.clear();
    if (notifications) {
        m_callerIdNotification = 0;
        m_callWaitingNotification = 0;
    }
}

void HfRouter::sideDisconnected(ProfileProxyService side) {
    HfgProxyInstance& s = instance(side);
    // A side lost while linking counts as a failed attempt, not as a disconnection, so the result
    // goes to the connection path and the listener gets onHfgProxyConnected() with a failure.
    if (s.m_state == State::connecting) {
        sideDown(side);
        processConnectionResult();
        return;
    }
    if (side == ph) {
        static const char* const names[] = {"call on phone", "call setup on phone", "call held on phone"};
        const hf::HfGwIndicator indicators[] = {hf::HfGwIndicator::call, hf::HfGwIndicator::callSetup,
                                                hf::HfGwIndicator::callHeld};
        // Copied before the loop, because manageEvIndicationValue() handles the very indicators
        // these fields hold. With call 1, setup 0 and held 1, a value of 0 is indicated for call
        // and held and setup is skipped. This comes before sideDown(), while the side's session
        // still stands.
        const uint8_t values[] = {s.m_call, s.m_callSetup, s.m_callHeld};
        for (int i = 0; i < 3; ++i) {
            if (values[i] != 0) {
                OSW_debugOut(1, "HfRouter::%s() %s active - fake disconnection", "onConnectionEvent",
                             names[i]);
                manageEvIndicationValue(ph, hf::HfGwIndicatorValue(indicators[i], 0));
            }
        }
    }
    sideDown(side);
    processDisconnectionResult();
}

void HfRouter::onConnectionEvent(ProfileProxyService side, const util::Event& event) {
    const auto* connEv = dynamic_cast<const bt::ConnectionEvent*>(&event);
    OSW_ASSERT(connEv != nullptr);
    OSW_debugOut(1, "HfRouter::%s() [%s] event[%s]", __func__, toString(side), connEv->getEventIdAsStr());
    const auto id = connEv->getEventId();
    const auto& parcels = connEv->getParcels();
    if ((id != bt::ConnectionEvents::Connected && id != bt::ConnectionEvents::Disconnected) ||
        parcels.get<bt::BtProfile>("profile") != bt::BtProfile::HF) {
        return;
    }
    const bt::BtAddress address = parcels.get<bt::BtAddress>("btaddr");
    const unsigned long btStatus = parcels.get<unsigned long>("btstatus");
    const uint8_t errCode = parcels.get<uint8_t>("errcode");
    HfgProxyInstance& s = instance(side);
    if (id == bt::ConnectionEvents::Disconnected) {
        // While a link exists or is changing, a disconnection counts just for the address in
        // m_address. Another device going away must not take the current link down.
        if (m_linkState != State::disconnected && address != m_address) {
            OSW_debugOut(1, "HfRouter::%s() [%s] disconnection ignored", __func__, toString(side));
        } else {
            sideDisconnected(side);
        }
        return;
    }
    // One device at a time: a different address is turned away and the existing link, its state
    // and its session stay untouched. The completion is therefore not bound to a session; it logs
    // the status, though an error still takes the side down through failed().
    if (m_linkState == State::connected && address != m_address) {
        OSW_debugOut(1, "HfRouter::%s() [%s] connection not allowed - force disconnection", __func__,
                     toString(side));
        if (callable(s.m_proxy, "disconnectServiceLink")) {
            s.m_proxy->disconnectServiceLink([this, side](const util::Status& st, const ErrorCode& ec) {
                if (!failed("disconnectServiceLink", ec, side)) {
                    OSW_debugOut(1, "HfRouter::%s() [%s] disconnectServiceLink[%s]", "onConnectionEvent",
                                 toString(side), util::toString(st));
                }
            });
        } else {
            OSW_debugOut(1, "HfRouter::%s() [%s] proxy not opened", __func__, toString(side));
        }
        return;
    }
    if (btStatus == 0 && errCode == 0) {
        // A side that is not connecting was not asked by createServiceLink(), so the mode must be
        // set here. Example: nad is linked in mode 2 and the phone connects with the same address;
        // the mode becomes 3, and processConnectionResult() finds m_linkState already connected
        // and treats the phone as joining.
        if (s.m_state != State::connecting) {
            // A link the gateway made by itself (a phone back in range): it joins the modem's
            // link while that is up, else the phone is the only side.
            m_address = address;
            if (m_nadProxy.m_state == State::connected) {
                m_connMode = util::ConnectionMode::phoneAndNad;
                OSW_debugOut(1, "HfRouter::%s() [%s] incoming hf connection - phone and nad", __func__,
                             toString(side));
            } else {
                m_connMode = util::ConnectionMode::phone;
                OSW_debugOut(1, "HfRouter::%s() [%s] incoming hf connection - phone only", __func__,
                             toString(side));
            }
        }
        s.m_state = State::connected;
    } else {
        sideDown(side);
    }
    processConnectionResult();
}

void HfRouter::onServiceEvent(ProfileProxyService side, const util::Event& event) {
    if (event.getClassId() == bt::ConnectionEvent::classId) {
        onConnectionEvent(side, event);
        return;
    }
    if (event.getClassId() != hf::HfGwEvent::classId) {
        return;
    }
    const auto* hfgEv = dynamic_cast<const hf::HfGwEvent*>(&event);
    OSW_ASSERT(hfgEv != nullptr);
    // Events of a side outside the mode are dropped only once the link is connected. During
    // linking both sides pass, so call indicators sent before the link is complete still reach
    // onHfgGwEvent().
    if (m_linkState == State::connected) {
        if (side == ph && bits(m_connMode) == 2) {
            OSW_debugOut(1, "HfRouter::%s() [%s] ignore Phone Service event [%s]", __func__, toString(side),
                         hfgEv->getEventIdAsStr());
            return;
        }
        if (side == nad && bits(m_connMode) == 1) {
            OSW_debugOut(1, "HfRouter::%s() [%s] ignore NAD Service event [%s]", __func__, toString(side),
                         hfgEv->getEventIdAsStr());
            return;
        }
    }
    onHfgGwEvent(side, *hfgEv);
}

// Service-level data --------------------------------------------------------------------------

void HfRouter::getPhServiceLevelConnData(ProfileProxyService side, ProfileProxyService callsOf) {
    // A feature word of 0 means not answered yet, and localFeatureStep() waits on it. Both words
    // must be cleared before asking, or values of an earlier link would be taken for this one's.
    m_phFeatures = m_nadFeatures = 0;
    // Kept for onGatewayFeatures(): its answers may come in either order, and the last one has to
    // build the local features from this side, not from the side that happened to answer.
    m_dataSide = side;
    for (ProfileProxyService s : {nad, ph}) {
        if (bits(m_connMode) & (s == nad ? 2 : 1)) {
            askServiceData(s, ServiceData::features);
        }
    }
    localFeatureStep(side);
    askServiceData(callsOf, ServiceData::indicators);
    askServiceData(callsOf, ServiceData::holdFeatures);
}

// Each answer applies to the link session that asked. A call of an earlier link still on the wire
// (the proxy takes one at a time) holds the new one back until its answer is in.
void HfRouter::askServiceData(ProfileProxyService side, ServiceData what) {
    using I = HfAudioGatewayInterface;
    const char* method = what == ServiceData::features     ? "getGatewayFeatures"
                         : what == ServiceData::indicators ? "getGatewayIndicators"
                                                           : "getGatewayHoldFeatures";
    // Features need just an open gateway. The other two go through proxy(side), which gives
    // nullptr for a side that is not up, and the request is then left out.
    const Proxy gateway = what == ServiceData::features ? instance(side).m_proxy : proxy(side);
    if (!gateway || !gateway->isOpen()) {
        return;
    }
    if (gateway->isCallClosurePending(method)) {
        OSW_debugOut(1, "HfRouter::%s() [%s] %s of an earlier link pending - asked after its answer",
                     "getPhServiceLevelConnData", toString(side), method);
        // Trace: a getGatewayFeatures of the old link is still out when the new link asks, so its
        // bit is set here. The old answer arrives with an outdated tag, inSession() runs owed, and
        // the request goes out again under the new session. The bits are kept per side and per
        // request.
        instance(side).m_dataOwed |= what;
        return;
    }
    const auto owed = [this, side, what] {
        HfgProxyInstance& s = instance(side);
        if (s.m_dataOwed & what) {
            // Cleared before asking again, because askServiceData() sets the bit anew if the call
            // turns out to be pending once more.
            s.m_dataOwed &= static_cast<uint8_t>(~what);
            askServiceData(side, what);
        }
    };
    switch (what) {
        case ServiceData::features:
            gateway->getGatewayFeatures(inSession<I::FeaturesResult>(
                side, "getPhServiceLevelConnData",
                [this, side](const I::FeaturesResult& r) { onGatewayFeatures(side, r); }, owed));
            break;
        case ServiceData::indicators:
            gateway->getGatewayIndicators(inSession<I::IndicatorsResult>(
                side, "getGatewayIndicators",
                [this, side](const I::IndicatorsResult& r) { onGatewayIndicators(side, r); }, owed));
            break;
        case ServiceData::holdFeatures:
            gateway->getGatewayHoldFeatures(inSession<I::HoldFeaturesResult>(
                side, "getGatewayHoldFeatures",
                [this, side](const I::HoldFeaturesResult& r) { onGatewayHoldFeatures(side, r); }, owed));
            break;
    }
}

void HfRouter::onGatewayFeatures(ProfileProxyService side, const HfAudioGatewayInterface::FeaturesResult& r) {
    OSW_debugOut(1, "HfRouter::%s() [%s] getPhServiceLevelConnData[%s]", "getPhServiceLevelConnData",
                 toString(side), util::toString(r.first));
    // A failed answer leaves the side's word at 0, so localFeatureStep() goes on waiting and sets
    // no local features from it.
    if (r.first != util::Status::success) {
        return;
    }
    for (hf::HfGwFeature f : r.second) {
        OSW_debugOut(1, "HfRouter::%s() [%s] gw feature[%s]", "getPhServiceLevelConnData", toString(side),
                     hf::toString(f));
    }
    const uint32_t word = toHfgFeatures(r.second);
    if (side == nad) {
        m_nadFeatures = word;
        m_audioRouter.onNadFeaturesNotyfication(word);
    } else {
        m_phFeatures = word;
        m_audioRouter.onPhoneFeaturesNotyfication(word);
    }
    localFeatureStep(m_dataSide);
}

void HfRouter::onGatewayIndicators(ProfileProxyService side,
                                   const HfAudioGatewayInterface::IndicatorsResult& r) {
    OSW_debugOut(1, "HfRouter::%s() [%s] getGatewayIndicators[%s]", "getPhServiceLevelConnData",
                 toString(side), util::toString(r.first));
    if (r.first != util::Status::success) {
        OSW_debugOut(1, "HfRouter::%s() [%s] getGatewayIndicators[failed]", "getPhServiceLevelConnData",
                     toString(side));
        return;
    }
    // Takes the same path as the indications faked in sideDisconnected(), so the first values of a
    // link and later changes are handled alike.
    for (const auto& value : r.second) {
        manageEvIndicationValue(side, value);
    }
}

void HfRouter::onGatewayHoldFeatures(ProfileProxyService side,
                                     const HfAudioGatewayInterface::HoldFeaturesResult& r) {
    OSW_debugOut(1, "HfRouter::%s() [%s] getGatewayHoldFeatures[%s]", "getPhServiceLevelConnData",
                 toString(side), r.first == util::Status::success ? util::toString(r.first) : "failed");
    // The hold features are just written to the log; nothing is stored from this answer.
    for (hf::HfGwHoldFeature f : r.second) {
        OSW_debugOut(1, "HfRouter::%s() [%s] gw hold feature[%s]", "getPhServiceLevelConnData",
                     toString(side), hf::toString(f));
    }
}

void HfRouter::localFeatureStep(ProfileProxyService side) {
    const unsigned mode = bits(m_connMode);
    // Called once when the data is asked for and again after each successful features answer. It
    // passes this point when every side in the mode has a word other than 0, so in mode 3 the
    // later of the two answers sets the local features.
    if ((mode & 2) && m_nadFeatures == 0) {
        OSW_debugOut(1, "HfRouter::%s() wait for nad features", __func__);
        if ((mode & 1) && m_phFeatures == 0) {
            OSW_debugOut(1, "HfRouter::%s() wait for phone features", __func__);
        }
        return;
    }
    if ((mode & 1) && m_phFeatures == 0) {
        OSW_debugOut(1, "HfRouter::%s() wait for phone features", __func__);
        return;
    }
    // The word starts from one side and the two are not merged. In mode 3 with side nad, a feature
    // that the phone alone has is missing from the result, apart from voice recognition, which is
    // worked out below.
    uint32_t f = side == nad ? m_nadFeatures : m_phFeatures;
    f |= HFG_FEATURE_CODEC_NEGOTIATION | HFG_FEATURE_HF_INDICATORS;
    OSW_debugOut(1, "HfRouter::%s() added HFG_FEATURE_CODEC_NEGOTIATION", __func__);
    OSW_debugOut(1, "HfRouter::%s() added HFG_FEATURE_HF_INDICATORS", __func__);
    // Voice recognition depends on the phone's word even when nad supplies the rest. With the
    // phone offering it and m_voiceRecognition set, the bit is added to a nad word that lacks it.
    // In mode 2 the phone's word is 0, so the bit is removed even if nad offers it.
    if (m_voiceRecognition && (m_phFeatures & HFG_FEATURE_VOICE_RECOGNITION)) {
        f |= HFG_FEATURE_VOICE_RECOGNITION;
        OSW_debugOut(1, "HfRouter::%s() added HFG_FEATURE_VOICE_RECOGNITION", __func__);
    } else {
        f &= ~uint32_t(HFG_FEATURE_VOICE_RECOGNITION);
        OSW_debugOut(1, "HfRouter::%s() removed HFG_FEATURE_VOICE_RECOGNITION", __func__);
    }
    // The ring tone bit is added but not taken away: with m_inBandRing false, the value from the
    // chosen gateway's word stands.
    if (m_inBandRing) {
        f |= HFG_FEATURE_RING_TONE;
        OSW_debugOut(1, "HfRouter::%s() added HFG_FEATURE_RING_TONE", __func__);
    }
    const BtStatus s = HFG_SetLocalFeatures(f);
    OSW_debugOut(1, "HfRouter::%s() HFG_SetLocalFeatures[%s], features:[0x%x], HFG_SDK_FEATURES[0x%x]",
                 __func__, bt::btStatusToString(s), f, kSdkFeatures);
}

// Gateway choice ------------------------------------------------------------------------------

HfRouter::Proxy HfRouter::proxy(ProfileProxyService side) {
    if (isUp(side)) {
        return instance(side).m_proxy;
    }
    // The caller gets nullptr at once. If the side was still marked connected, its loss is handled
    // afterwards on the event loop.
    noticeGone(side);
    OSW_debugOut(1, side == nad ? "HfRouter::%s() NAD not connected" : "HfRouter::%s() PH not connected",
                 __func__);
    return nullptr;
}

HfRouter::Proxy HfRouter::proxy() {
    noticeGone(nad);
    noticeGone(ph);
    // Nad is preferred when both sides are up; the phone is chosen when nad is down or not in the
    // mode. Returns nullptr when neither fits, which callers must check.
    if ((bits(m_connMode) & 2) && isUp(nad)) {
        return m_nadProxy.m_proxy;
    }
    if ((bits(m_connMode) & 1) && isUp(ph)) {
        return m_phProxy.m_proxy;
    }
    OSW_debugOut(1, "HfRouter::%s() NAD/PH not connected", __func__);
    return nullptr;
}

HfRouter::Proxy HfRouter::callProxy() {
    noticeGone(nad);
    noticeGone(ph);
    Proxy result;
    if (bothLinked()) {
        // With both sides linked, calls stay with the side that owns them, and nad takes them
        // while no owner is set. Example: mode 3 with owner ph gives the phone here, whereas
        // proxy() would give nad.
        if (!m_callManager.m_callOwnerSet) {
            result = m_nadProxy.m_proxy;
        } else if (m_callManager.m_callOwner == ph) {
            result = isUp(ph) ? m_phProxy.m_proxy : nullptr;
            if (!result) {
                OSW_ERROR("PH occupied calls but is not connected");
            }
        } else {
            result = isUp(nad) ? m_nadProxy.m_proxy : nullptr;
            if (!result) {
                OSW_ERROR("NAD occupied calls but is not connected");
            }
        }
    } else {
        // With one side down or a single-side mode, the owner is not looked at and the side that
        // is up takes the calls.
        result = proxy();
    }
    if (!result) {
        OSW_debugOut(1, "HfRouter::%s() NAD/PH not connected", __func__);
    }
    return result;
}

HfRouter::ProfileProxyService HfRouter::getProxyId(const Proxy& gateway) const {
    // Everything other than the nad proxy maps to ph, a null gateway included, so a result of ph
    // does not prove that the phone is linked.
    return gateway && gateway == m_nadProxy.m_proxy ? nad : ph;
}

bool HfRouter::bothLinked() const {
    // Needs both the mode and the real state of the sides: a service may already be gone while
    // m_connMode is still 3, until the posted gatewayGone() has run.
    return bits(m_connMode) == 3 && bothUp();
}
