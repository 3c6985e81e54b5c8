// Hands-free router: gateway events, the merged indicators and the call owner.
#include "debug/OSW_debug.h"
#include "hf/HfGwEvent.h"
#include "hu/src/HfRouter.h"
#include "util/event/SystemEvent.h"

namespace {

using State = util::ConnectionState;
using hf::HfGwIndicator;

// The kit's number of a gateway indicator.
uint8_t kitIndicator(HfGwIndicator indicator) {
    // The caller sends the result to the channels as the indicator number. Anything outside the
    // seven listed indicators gives 0.
    switch (indicator) {
        case HfGwIndicator::call:
            return HFG_IND_CALL;
        case HfGwIndicator::signal:
            return HFG_IND_SIGNAL;
        case HfGwIndicator::service:
            return HFG_IND_SERVICE;
        case HfGwIndicator::roaming:
            return HFG_IND_ROAMING;
        case HfGwIndicator::battCharg:
            return HFG_IND_BATTERY;
        case HfGwIndicator::callSetup:
            return HFG_IND_CALL_SETUP;
        case HfGwIndicator::callHeld:
            return HFG_IND_CALL_HELD;
        default:
            return 0;
    }
}

bool isCallRelated(HfGwIndicator indicator) {
    // Indicators in this group also go to the audio router, can raise the callStatus event and
    // refresh the call list; the others just go to the channels.
    return indicator == HfGwIndicator::call || indicator == HfGwIndicator::callSetup ||
           indicator == HfGwIndicator::callHeld;
}

}  // namespace

// Call manager --------------------------------------------------------------------------------

void HfRouter::CallManager::setCallService(bool set, ProfileProxyService side) {
    // The flag and the side are stored together. Callers pass a side even when set is false; the
    // resting state used in this code is false with nad.
    m_callOwnerSet = set;
    m_callOwner = side;
    OSW_debugOut(1, "HfRouter::%s() set[%d] owner[%s]", __func__, set, toString(side));
}

void HfRouter::CallManager::clear() {
    OSW_debugOut(1, "HfRouter::%s() ", __func__);
    setCallService(false, nad);
    m_duplicateIncoming = false;
    m_callList.clear();
}

bool HfRouter::CallManager::isRingAllowed(ProfileProxyService side) const {
    bool allowed;
    // The modem is tested first and so has priority: while it has a call or a setup, only its own
    // ring passes.
    if (m_router->sideHasCall(nad)) {
        allowed = side == nad;
        OSW_debugOut(1,
                     side == nad ? "HfRouter::%s() nad call active, nad [%d]"
                                 : "HfRouter::%s() nad call active, phone [%d]",
                     __func__, allowed);
    } else if (!m_router->sideHasCall(ph)) {
        // Unlike the two filters below, a ring passes when neither side has a call. A ring that
        // arrives before its callSetup value has been stored is therefore still heard.
        allowed = true;
        OSW_debugOut(1, "HfRouter::%s() call inactive [%d]", __func__, allowed);
    } else {
        // A phone call does not silence the modem, so both sides may ring here.
        allowed = true;
        OSW_debugOut(1,
                     side == nad ? "HfRouter::%s() phone call active, nad [%d]"
                                 : "HfRouter::%s() phone call active, phone [%d]",
                     __func__, allowed);
    }
    return allowed;
}

bool HfRouter::CallManager::waitNotify(ProfileProxyService side) const {
    bool allowed;
    // Only the side whose call counts may announce a waiting call, with the modem first. With
    // phone call=1 and an idle modem, the phone passes and the modem does not.
    if (m_router->sideHasCall(nad)) {
        allowed = side == nad;
        OSW_debugOut(1, "HfRouter::%s() nad call active, %s [%d]", __func__, toString(side), allowed);
    } else if (!m_router->sideHasCall(ph)) {
        // A waiting call needs another call to wait behind, so with no call on either side nothing
        // passes.
        allowed = false;
        OSW_debugOut(1, "HfRouter::%s() no call [%d]", __func__, allowed);
    } else {
        allowed = side == ph;
        OSW_debugOut(1,
                     side == nad ? "HfRouter::%s() phone call active, no call in nad, nad [%d]"
                                 : "HfRouter::%s() phone call active, phone [%d]",
                     __func__, allowed);
    }
    return allowed;
}

bool HfRouter::CallManager::callerIdNotify(ProfileProxyService side) const {
    bool allowed;
    // Same order of tests as waitNotify(): the modem's call wins, then the phone's. With no call
    // or setup stored on either side the caller id is refused, so the callSetup value has to be
    // stored before it.
    if (m_router->sideHasCall(nad)) {
        allowed = side == nad;
        OSW_debugOut(1, "HfRouter::%s() nad call active, %s [%d]", __func__, toString(side), allowed);
    } else if (!m_router->sideHasCall(ph)) {
        allowed = false;
        OSW_debugOut(1, "HfRouter::%s() no call [%d]", __func__, allowed);
    } else {
        allowed = side == ph;
        OSW_debugOut(1, "HfRouter::%s() phone call active, no call in nad, %s [%d]", __func__,
                     side == nad ? "nad" : "phone", allowed);
    }
    return allowed;
}

// Call state ----------------------------------------------------------------------------------

bool HfRouter::sideHasCall(ProfileProxyService side) const {
    const HfgProxyInstance& s = instance(side);
    // Stored values count only while the side is connected or connecting, so values left over from
    // a lost link do not make a call. A setup alone is enough, but m_callHeld is not looked at.
    return (s.m_state == State::connected || s.m_state == State::connecting) &&
           (s.m_call != 0 || s.m_callSetup != 0);
}

bool HfRouter::isAnyCallOnPhone() const {
    OSW_debugOut(1, "HfRouter::%s() [%d]: call[%d],callsetup[%d]", __func__, sideHasCall(ph),
                 m_phProxy.m_call.load(), m_phProxy.m_callSetup.load());
    return sideHasCall(ph);
}

bool HfRouter::isAnyCallOnNad() const {
    OSW_debugOut(1, "HfRouter::%s() [%d]: call[%d],callsetup[%d]", __func__, sideHasCall(nad),
                 m_nadProxy.m_call.load(), m_nadProxy.m_callSetup.load());
    return sideHasCall(nad);
}

bool HfRouter::isAnyCall() const {
    return sideHasCall(ph) || sideHasCall(nad);
}

void HfRouter::storeCallState(ProfileProxyService side, const hf::HfGwIndicatorValue& value) {
    HfgProxyInstance& s = instance(side);
    const uint8_t v = value.getValue();
    // The handlers below call this as their last step, because they compare the incoming value
    // with the one stored before. Other indicators leave the state as it is.
    switch (value.getIndicator()) {
        case HfGwIndicator::call:
            s.m_call = v;
            OSW_debugOut(1, "HfRouter::%s() [%s] call[%d]", __func__, toString(side), v);
            break;
        case HfGwIndicator::callSetup:
            s.m_callSetup = v;
            OSW_debugOut(1, "HfRouter::%s() [%s] callSetup[%d]", __func__, toString(side), v);
            break;
        case HfGwIndicator::callHeld:
            s.m_callHeld = v;
            OSW_debugOut(1, "HfRouter::%s() [%s] callHeld[%d]", __func__, toString(side), v);
            break;
        default:
            break;
    }
}

void HfRouter::logCallStates(int decision) const {
    OSW_debugOut(1, "HfRouter::%s() %d: ph call=%d, ph setup=%d, nad call=%d, nad setup=%d", __func__,
                 decision, m_phProxy.m_call.load(), m_phProxy.m_callSetup.load(), m_nadProxy.m_call.load(),
                 m_nadProxy.m_callSetup.load());
}

void HfRouter::sendKitIndicator(uint8_t indicator, uint8_t value, bool modem) {
    // Each channel gets the new value before the audio router hears of it, hence two loops. The
    // stored call state is not touched, so this can show the head unit a value that differs from
    // what a gateway reported.
    for (HfgChannel* channel : channels()) {
        hfgSetIndicatorValue(channel, indicator, value);
    }
    for (HfgChannel* channel : channels()) {
        m_audioRouter.onCallIndicator(channel, indicator, value, modem);
    }
}

void HfRouter::showFullBattery() {
    OSW_debugOut(1, "HfRouter::%s() NAD only - maximum value of battery (5)", __func__);
    // Sets the indicator on the channels without any gateway event, using the same 5 that
    // manageEvIndicationValue() puts in place of the modem's battery value in mode 2.
    for (HfgChannel* channel : channels()) {
        hfgSetIndicatorValue(channel, HFG_IND_BATTERY, 5);
    }
}

void HfRouter::sendCallIndicator(uint8_t value, bool modem) {
    sendKitIndicator(HFG_IND_CALL, value, modem);
}

void HfRouter::sendCallSetupIndicator(uint8_t value, bool modem) {
    sendKitIndicator(HFG_IND_CALL_SETUP, value, modem);
}

void HfRouter::callWaitingToChannels(uint8_t classmap, uint8_t type, const std::string& number) {
    for (HfgChannel* channel : channels()) {
        hfgCallWaiting(channel, classmap, type, number);
    }
}

// Indicator handling --------------------------------------------------------------------------

void HfRouter::manageEvIndicationValue(ProfileProxyService side, const hf::HfGwIndicatorValue& value) {
    const HfGwIndicator indicator = value.getIndicator();
    OSW_debugOut(1, "HfRouter::%s() [%s], indicator: %s", __func__, toString(side), value.toString().c_str());
    const bool callRelated = isCallRelated(indicator);
    // Has to be sampled before the switch, because the handlers store the new value and a later
    // call would already see it.
    const bool before = callRelated && isAnyCall();
    const bool both = static_cast<unsigned>(m_connMode) == 3;
    bool drop = false;
    switch (indicator) {
        case HfGwIndicator::call:
            // A handler updates the owner, may send corrections to the channels itself, and stores
            // the value. It returns true when the value must not be forwarded after that.
            drop = handleCallIndValue(side, value.getValue());
            break;
        case HfGwIndicator::callSetup:
            drop = handleCallSetupIndValue(side, value.getValue());
            break;
        case HfGwIndicator::callHeld:
            drop = handleCallHeldIndValue(side, value.getValue());
            break;
        case HfGwIndicator::battCharg:
            // With both gateways linked the battery shown is the phone's, while the default branch
            // takes the remaining indicators, such as signal and roaming, from the modem.
            drop = side == nad && both;
            break;
        default:
            drop = side == ph && both;
            break;
    }
    if (drop) {
        OSW_debugOut(1, "HfRouter::%s() [%s] ignored", __func__, toString(side));
        if (callRelated) {
            callListUpdate(true);  // the side's calls have changed all the same
        }
        return;
    }
    uint8_t v = value.getValue();
    // In mode 2 the modem is the only source, and whatever battery value it reports is replaced by
    // 5.
    if (indicator == HfGwIndicator::battCharg && static_cast<unsigned>(m_connMode) == 2) {
        v = 5;
        OSW_debugOut(1, "HfRouter::%s() NAD only - maximum value of battery (5)", __func__);
    }
    const uint8_t kit = kitIndicator(indicator);
    for (HfgChannel* channel : channels()) {
        hfgSetIndicatorValue(channel, kit, v);
    }
    if (!callRelated) {
        return;
    }
    OSW_debugOut(1, "HfRouter::%s() pass to audio router", __func__);
    // The audio router is told after all channels have the value, in the same order as in
    // sendKitIndicator().
    for (HfgChannel* channel : channels()) {
        m_audioRouter.onCallIndicator(channel, kit, v, side == nad);
    }
    const bool after = isAnyCall();
    // The event marks a change between no call and some call, not every indicator. Phone callSetup
    // going 0 to 1 emits true; call going to 1 afterwards emits nothing, as a call was already
    // counted.
    if (after != before) {
        OSW_debugOut(1, "HfRouter::%s() call state changed: [%d]", __func__, after);
        util::SystemEvent event(util::SystemEvents::callStatus, static_cast<ProfileRouterBase*>(this));
        event.getParcels().add<bool>("status") = after;
        m_notifier.emitEvent(event);
    }
    callListUpdate(true);
    // Posted so that the query runs outside this indicator's handling.
    post([this] { requeryNetworkOperator(); });
}

bool HfRouter::handleCallIndValue(ProfileProxyService side, uint8_t v) {
    // Snapshot of the state before v is stored. The decision numbers only identify the chosen
    // branch in the log.
    const uint8_t pc = m_phProxy.m_call, ps = m_phProxy.m_callSetup, ph_ = m_phProxy.m_callHeld;
    const uint8_t nc = m_nadProxy.m_call, ns = m_nadProxy.m_callSetup;
    const bool an = sideHasCall(nad);
    bool drop = false;
    int decision;
    if (side == ph) {
        if (!an) {
            decision = v != 0 ? (pc == 0 ? 108 : 103) : (pc == 0 ? 109 : 104);
            // A call still being set up on the phone keeps the calls there.
            const bool phoneKeeps = v != 0 || ps != 0;
            m_callManager.setCallService(phoneKeeps, phoneKeeps ? ph : nad);
        } else {
            // The modem keeps the calls as soon as it has a call or a setup, but the phone's value
            // is held back only behind an established modem call. With modem call=0 and setup=1, a
            // phone call value still reaches the head unit.
            decision = nc != 0 ? (pc == 0 ? 121 : 102) : (pc == 0 ? 122 : 120);
            m_callManager.setCallService(true, nad);
            drop = nc != 0;
        }
    } else if (pc == 0) {
        // The phone has no established call here. The modem stays owner while it has a call or is
        // still setting one up, and v is forwarded.
        if (v != 0 || ns != 0) {
            decision = v != 0 ? 105 : 106;
            m_callManager.setCallService(true, nad);
        } else {
            decision = ps != 0 ? 123 : 107;
            // The modem is done. A setup still running on the phone makes the phone the owner;
            // otherwise the owner is released.
            m_callManager.setCallService(ps != 0, ps != 0 ? ph : nad);
            if (ps != 0) {
                sendCallSetupIndicator(ps, false);  // the phone's call, hidden while the modem had one
            }
        }
    } else if (v != 0) {
        // The modem gets a call while the phone has one, and the modem's takes over on the head
        // unit. With phone setup=1, the phone's setup and call are first withdrawn with 0, then
        // the caller forwards the modem's v, so the head unit sees the old call end and a new one
        // begin.
        decision = ps != 0 ? 99 : 100;
        m_callManager.setCallService(true, nad);
        if (ps != 0) {
            sendCallSetupIndicator(0, false);
        }
        sendCallIndicator(0, false);
        if (ph_ != m_nadProxy.m_callHeld) {  // the phone's held calls hide behind the modem's
            for (HfgChannel* channel : channels()) {
                hfgSetIndicatorValue(channel, HFG_IND_CALL_HELD, m_nadProxy.m_callHeld);
            }
        }
    } else {
        // The modem's call ends while the phone still has one. The phone becomes owner, unless the
        // modem is already setting up another call.
        decision = ns != 0 ? 110 : 101;
        m_callManager.setCallService(true, ns != 0 ? nad : ph);
        for (HfgChannel* channel : channels()) {
            // The 0 and then the phone's value show the modem's call ending and the phone's call
            // coming back. Sending just the phone's 1 would leave the indicator at 1 with no
            // visible change.
            hfgSetIndicatorValue(channel, HFG_IND_CALL, 0);
            hfgSetIndicatorValue(channel, HFG_IND_CALL, pc);
            if (ph_ != 0) {
                hfgSetIndicatorValue(channel, HFG_IND_CALL_HELD, ph_);
            }
        }
        if (ns == 0 && ps != 0) {
            sendCallSetupIndicator(ps, false);  // the phone's call, hidden while the modem had one
        }
        // The modem's 0 has already been sent above. Forwarding it again would wipe out the
        // phone's value that was just restored.
        drop = true;
    }
    logCallStates(decision);
    // Stored even when the value is dropped, so the phone's hidden calls can be brought back once
    // the modem has finished.
    storeCallState(side, hf::HfGwIndicatorValue(HfGwIndicator::call, v));
    return drop;
}

bool HfRouter::handleCallHeldIndValue(ProfileProxyService side, uint8_t v) {
    bool drop = false;
    int decision = 0;
    // A modem without a connected call or setup also passes this test through the second
    // condition, whatever its stored m_call says.
    if (side == nad && (m_nadProxy.m_call == 0 || !sideHasCall(nad)) && sideHasCall(ph)) {
        // The modem has no established call (none left, or one only ringing or dialling): the head
        // unit keeps the phone's held state.
        for (HfgChannel* channel : channels()) {
            hfgSetIndicatorValue(channel, HFG_IND_CALL_HELD, m_phProxy.m_callHeld);
        }
        drop = true;
    } else if (side == ph) {
        const bool ap = sideHasCall(ph);
        const bool an = sideHasCall(nad);
        // The phone's held state is hidden behind an established modem call. If the phone reports
        // 1 while the modem has call=1, the 1 is stored but not sent; handleCallIndValue() sends
        // it when the modem's call ends.
        drop = m_nadProxy.m_call != 0 && (ap || an);
        if (ap) {
            decision = m_phProxy.m_call != 0 ? (drop ? 44 : 40) : (drop ? 66 : 56);
        } else if (an) {
            decision = drop ? 62 : 60;
        }
    }
    if (decision != 0) {
        logCallStates(decision);
    }
    // Follows the tests above, which work on the state before this event.
    storeCallState(side, hf::HfGwIndicatorValue(HfGwIndicator::callHeld, v));
    return drop;
}

bool HfRouter::handleCallSetupIndValue(ProfileProxyService side, uint8_t v) {
    // The branches are picked from the state before v: first by the phone (call and setup, call
    // only, setup only, nothing), then by the reporting side, then by the modem. In the hands-free
    // profile 1 is an incoming call, 2 and 3 are outgoing ones and 0 means no setup.
    const uint8_t pc = m_phProxy.m_call, ps = m_phProxy.m_callSetup, phHeld = m_phProxy.m_callHeld;
    const uint8_t nc = m_nadProxy.m_call, ns = m_nadProxy.m_callSetup;
    const bool ap = sideHasCall(ph);
    const bool an = sideHasCall(nad);
    const bool modem = side == nad;
    CallManager& cm = m_callManager;
    // Used when a modem call comes in while the phone has an established call: the head unit is
    // given a call waiting notice for it, besides the setup value.
    auto waiting = [this] {
        for (HfgChannel* channel : channels()) {
            m_audioRouter.onWaitNotify(channel, true);
        }
        callWaitingToChannels(1, 128, std::string());
    };
    // For a second call on the side that already has one. The call waiting message is left to that
    // gateway's own waitNotify event, so just the audio router is told here.
    auto waitNotifyOnly = [this] {
        for (HfgChannel* channel : channels()) {
            m_audioRouter.onWaitNotify(channel, true);
        }
    };
    // An incoming call directly after an outgoing setup would look like a mere change of value.
    // With ns=3 and v=1, the head unit gets 0 first and then the forwarded 1.
    auto endSetupOnModem = [&] {
        if (v == 1 && ns >= 2) {
            sendCallSetupIndicator(0, true);
        }
    };
    bool drop = false;
    int decision;
    if (ap && pc != 0 && ps != 0) {
        if (modem) {
            // An established modem call outranks the phone's call and setup, so the modem's value
            // goes through without corrections.
            if (nc != 0) {
                decision = v == 0 ? 2 : 0;
                cm.setCallService(true, nad);
            } else if (v == 0) {
                decision = 5;
                cm.setCallService(true, ph);
                // The modem's setup is over and the phone's second call becomes visible again.
                // With ps=1 the head unit sees 0, then 1; the drop keeps the modem's 0 from being
                // sent after them.
                sendCallSetupIndicator(0, true);
                sendCallSetupIndicator(ps, false);
                drop = true;
            } else {
                decision = 3;
                cm.setCallService(true, nad);
                // Clears the phone's setup from the head unit before the modem's value takes its
                // place.
                sendCallSetupIndicator(0, false);
                if (v == 1) {
                    waiting();
                }
            }
        } else if (!an) {
            decision = 8;
            cm.setCallService(true, ph);
        } else {
            // The modem has a call or a setup, so the phone's change is stored but not shown. The
            // stored value is what the modem branches later restore as ps.
            decision = v != 0 ? 6 : 7;
            cm.setCallService(true, nad);
            drop = true;
        }
    } else if (ap && pc != 0) {
        if (modem) {
            if (nc != 0) {
                decision = v != 0 ? 9 : 10;
                cm.setCallService(true, nad);
                endSetupOnModem();
            } else if (v == 0) {
                decision = 77;
                cm.setCallService(true, ph);
            } else if (v == 1 && phHeld == 1) {
                decision = 74;
                // The owner is switched to the modem only to steer callHangUp(), which asks for
                // its gateway before it returns. That is why the owner can go back to the phone at
                // once, without waiting for the reply.
                cm.setCallService(true, nad);
                if (ns >= 2) {
                    sendCallSetupIndicator(0, true);
                }
                callHangUp();
                cm.setCallService(true, ph);
                drop = true;
            } else {
                // Here the modem's setup becomes the current one while the phone's established
                // call stays on. An incoming call is also announced as waiting; an outgoing one is
                // just forwarded.
                decision = 76;
                cm.setCallService(true, nad);
                endSetupOnModem();
                if (v == 1) {
                    waiting();
                }
            }
        } else if (!an) {
            decision = 14;
            cm.setCallService(true, ph);
            // Skipped when the phone's waitNotify event came first, as the audio router has then
            // been told about this call.
            if (v == 1 && !m_phProxy.m_waitNotified) {
                waitNotifyOnly();
            }
        } else {
            decision = v != 0 ? 12 : 13;
            cm.setCallService(true, nad);
            drop = true;
        }
    } else if (ap) {  // a call being set up on the phone, none active there
        if (modem) {
            if (nc != 0) {
                decision = v != 0 ? 15 : 17;
                cm.setCallService(true, nad);
            } else if (v != 0) {
                decision = 18;
                cm.setCallService(true, nad);
                // The phone's setup gives way to the modem's: 0 for the phone, then the modem's v
                // from the caller.
                sendCallSetupIndicator(0, false);
            } else if (cm.m_duplicateIncoming) {
                decision = 75;
                cm.setCallService(true, ph);
                callHangUp();
                cm.setCallService(false, nad);
            } else {
                decision = 20;
                cm.setCallService(true, ph);
                // Without the flag the phone's setup is shown again: 0 for the modem's ended
                // setup, then ps. The drop keeps a second 0 from overwriting ps.
                sendCallSetupIndicator(0, true);
                sendCallSetupIndicator(ps, false);
                drop = true;
            }
        } else if (!an) {
            // The phone is the only side with a call, and it is in setup: any nonzero value keeps
            // it owner and 0 releases the owner.
            decision = v != 0 ? 23 : 24;
            cm.setCallService(v != 0, v != 0 ? ph : nad);
        } else {
            decision = v != 0 ? 21 : 22;
            cm.setCallService(true, nad);
            drop = true;
        }
    } else if (modem) {
        // From here on the phone has no call. The modem owns the calls while its setup is nonzero,
        // and a 0 releases the owner unless it has an established call.
        if (!an) {
            decision = v != 0 ? 70 : 71;
            cm.setCallService(v != 0, nad);
        } else if (nc == 0) {
            decision = v != 0 ? 35 : 36;
            cm.setCallService(v != 0, nad);
            endSetupOnModem();
        } else {
            decision = v != 0 ? 33 : 34;
            cm.setCallService(true, nad);
            endSetupOnModem();
            // Second incoming call on a modem with an established one, reported here unless its
            // waitNotify event was handled before.
            if (v == 1 && !m_nadProxy.m_waitNotified) {
                waitNotifyOnly();
            }
        }
    } else if (!an) {
        // First setup on the phone with an idle modem, which makes the phone the owner.
        decision = v != 0 ? 72 : 73;
        cm.setCallService(v != 0, v != 0 ? ph : nad);
    } else {
        decision = v != 0 ? 37 : 38;
        cm.setCallService(true, nad);
        drop = true;
    }
    logCallStates(decision);
    storeCallState(side, hf::HfGwIndicatorValue(HfGwIndicator::callSetup, v));
    // The flag covers one setup step. It is cleared after the branches have read it, so the next
    // waiting call on this side is announced again.
    instance(side).m_waitNotified = false;
    return drop;
}

void HfRouter::clearCallIndicators() {
    static const char* const names[] = {"call on phone", "call setup on phone", "call held on phone",
                                        "call on nad",   "call setup on nad",   "call held on nad"};
    // The order must match names, which n walks through in step with the two loops: 0 to 2 for the
    // phone, 3 to 5 for the modem.
    const HfGwIndicator indicators[] = {HfGwIndicator::call, HfGwIndicator::callSetup,
                                        HfGwIndicator::callHeld};
    int n = 0;
    for (ProfileProxyService side : {ph, nad}) {
        for (HfGwIndicator indicator : indicators) {
            const HfgProxyInstance& s = instance(side);
            const uint8_t v = indicator == HfGwIndicator::call        ? s.m_call
                              : indicator == HfGwIndicator::callSetup ? s.m_callSetup
                                                                      : s.m_callHeld;
            if (v != 0) {
                OSW_debugOut(1, "HfRouter::%s() %s active - fake disconnection", __func__, names[n]);
                // A made-up 0 takes the same path as a real event, so the owner, the audio router
                // and the call list follow. With phone call=1, setup=0 and held=1, two events are
                // made, call first and then held.
                manageEvIndicationValue(side, hf::HfGwIndicatorValue(indicator, 0));
            }
            ++n;
        }
    }
}

void HfRouter::phoneCallIndicatorsAdjustment(const std::vector<hf::CallListItem>& calls) {
    // Checks the phone's indicators against its call list, but only while they show an outgoing
    // setup and no established call.
    if (m_phProxy.m_callSetup < 2 || m_phProxy.m_call != 0) {
        return;
    }
    bool active = false;
    bool setup = false;
    for (const auto& c : calls) {
        if (c.state == hf::CallStatus::active) {
            OSW_debugOut(1, "HfRouter::%s() call active[%d]", __func__, c.index);
            active = true;
        } else if (c.state == hf::CallStatus::dialing || c.state == hf::CallStatus::alerting) {
            OSW_debugOut(1,
                         c.state == hf::CallStatus::dialing ? "HfRouter::%s() call dialing[%d]"
                                                            : "HfRouter::%s() call alerting[%d]",
                         __func__, c.index);
            setup = true;
        }
    }
    // The call is raised before the setup is cleared. In the other order the phone would briefly
    // have neither, which could release the owner and report that the last call had ended.
    if (active) {
        OSW_debugOut(1, "HfRouter::%s() call ind mismatch[%d]", __func__, m_phProxy.m_call.load());
        manageEvIndicationValue(ph, hf::HfGwIndicatorValue(HfGwIndicator::call, 1));
    }
    // An outgoing call is still in the list, so the setup indicator is right. With setup=2 and an
    // empty list, the code goes on and clears it.
    if (setup) {
        return;
    }
    OSW_debugOut(1, "HfRouter::%s() callsetup ind mismatch[%d]", __func__, m_phProxy.m_callSetup.load());
    manageEvIndicationValue(ph, hf::HfGwIndicatorValue(HfGwIndicator::callSetup, 0));
}

void HfRouter::callHangUp() {
    // The gateway is picked here from the current owner, not in the reply; callers rely on this
    // when they change the owner just around the call.
    Proxy gateway = callProxy();
    if (!gateway) {
        OSW_debugOut(1, "HfRouter::%s() no call proxy", __func__);
        return;
    }
    // No head-unit command waits for this hang-up, so when it cannot be issued now it is skipped
    // without an answer.
    if (!callable(gateway, "hangUp")) {
        OSW_debugOut(1, "HfRouter::%s() hangUp pending - skipped", __func__);
        return;
    }
    // Kept for the reply, because the owner may have changed by then.
    const ProfileProxyService side = getProxyId(gateway);
    gateway->hangUp([this, side](const Cme& r, const ErrorCode& ec) {
        if (failed("callHangUp", ec, side)) {
            return;
        }
        OSW_debugOut(1, "HfRouter::%s() proxy[%s] hangUp[%s],cmeerr[%s]", "callHangUp", toString(side),
                     util::toString(r.first), hf::toString(r.second));
        resumeWaiting(side, "hangUp");
    });
}

// Gateway events ------------------------------------------------------------------------------

void HfRouter::onHfgGwEvent(ProfileProxyService side, const util::Event& event) {
    // The cast is unchecked, so this handler may be registered only for HfGwEvent sources.
    const auto& ev = static_cast<const hf::HfGwEvent&>(event);
    const auto& parcels = ev.getParcels();
    // With both gateways linked, volumes, in-band ring state and call failure results are taken
    // from the modem alone.
    const bool phoneMuted = bothLinked() && side == ph;
    const char* s = toString(side);
    auto ignored = [&] { OSW_debugOut(1, "HfRouter::%s() [%s] ignored", "onServiceEvent", s); };
    switch (ev.getEventId()) {
        case hf::HfGwEvents::indValue:
            manageEvIndicationValue(side, parcels.get<hf::HfGwIndicatorValue>("indval"));
            break;
        case hf::HfGwEvents::ringInd:
            // The call manager's filters matter only with two gateways; a single one passes its
            // rings unfiltered.
            if (bothLinked() && !m_callManager.isRingAllowed(side)) {
                ignored();
                break;
            }
            for (HfgChannel* channel : channels()) {
                hfgSendRing(channel);
            }
            m_audioRouter.onRingAlert();
            break;
        case hf::HfGwEvents::waitNotify: {
            for (HfgChannel* channel : channels()) {
                m_audioRouter.onWaitNotify(channel, side == nad);
            }
            // Set before the filter below, so that even an ignored notice keeps
            // handleCallSetupIndValue() from telling the audio router a second time.
            instance(side).m_waitNotified = true;
            const auto classmap = parcels.get<unsigned char>("classmap");
            const auto type = parcels.get<unsigned char>("type");
            const auto& number = parcels.get<std::string>("number");
            OSW_debugOut(1, "HfRouter::%s() [%s] classmap[%u],type[%u],number[%s]",
                         "onServiceHfgEvWaitNotify", s, classmap, type, m_privacyMode ? "" : number.c_str());
            if (bothLinked() && !m_callManager.waitNotify(side)) {
                ignored();
                break;
            }
            callWaitingToChannels(classmap, type, number);
            break;
        }
        case hf::HfGwEvents::callerIdNotify: {
            const auto type = parcels.get<unsigned char>("type");
            const auto& number = parcels.get<std::string>("number");
            // Privacy mode holds the caller id back on either side, even with one gateway. The
            // call manager is asked only when privacy is off and both are linked.
            const bool drop = m_privacyMode || (bothLinked() && !m_callManager.callerIdNotify(side));
            OSW_debugOut(1, "HfRouter::%s() [%s] type[%u],number[%s], ignored: %d, privacy: %d",
                         "onServiceHfgEvCallerIdNotify", s, type, m_privacyMode ? "" : number.c_str(), drop,
                         m_privacyMode);
            if (drop) {
                ignored();
                break;
            }
            for (HfgChannel* channel : channels()) {
                hfgSendCallerId(channel, number, type);
            }
            break;
        }
        case hf::HfGwEvents::microphoneValue:
        case hf::HfGwEvents::speakerValue: {
            // Both volume events share this code; the flag selects the result code and the log
            // names.
            const bool mic = ev.getEventId() == hf::HfGwEvents::microphoneValue;
            const auto value = parcels.get<unsigned char>("value");
            OSW_debugOut(
                1, mic ? "HfRouter::%s() [%s] microphone value[%d]" : "HfRouter::%s() [%s] speaker value[%d]",
                "onServiceEvent", s, value);
            if (phoneMuted) {
                ignored();
                break;
            }
            for (HfgChannel* channel : channels()) {
                sendResult(channel, mic ? AT_MICROPHONE_GAIN : AT_SPEAKER_GAIN, value,
                           mic ? "hfgSendMicVolume" : "hfgSendSpeakerVolume",
                           mic ? "HFG_SendMicVolume" : "HFG_SendSpeakerVolume");
            }
            break;
        }
        case hf::HfGwEvents::inBandRingState: {
            const bool state = parcels.get<bool>("state");
            OSW_debugOut(1, "HfRouter::%s() [%s] in band ring state[%d]", "onServiceEvent", s, state);
            if (phoneMuted) {
                ignored();
                break;
            }
            for (HfgChannel* channel : channels()) {
                sendResult(channel, AT_IN_BAND_RING_TONE, state ? 1 : 0, "hfgSendRingToneStatus",
                           "HFG_SendRingToneStatus");
            }
            break;
        }
        case hf::HfGwEvents::voiceRecognitionState: {
            const bool state = parcels.get<bool>("state");
            OSW_debugOut(1, "HfRouter::%s() [%s] voice rec state[%d]", "onServiceEvent", s, state);
            // Not filtered by side: a state change from either gateway reaches the audio router
            // and the channels.
            m_audioRouter.onVoiceRecogitionState(state);
            for (HfgChannel* channel : channels()) {
                hfgEnableVoiceRec(channel, state ? 1 : 0);
            }
            break;
        }
        case hf::HfGwEvents::noCarrier:
        case hf::HfGwEvents::busy:
        case hf::HfGwEvents::noAnswer:
        case hf::HfGwEvents::delayed:
        case hf::HfGwEvents::blacklisted: {
            static const char* const names[] = {"HFG_NoCarrierRsp", "HFG_BusyRsp", "HFG_NoAnswerRsp",
                                                "HFG_DelayedRsp", "HFG_BlacklistedRsp"};
            // The offset picks both the name and the result code, so the event ids, names and the
            // codes from AT_NO_CARRIER on must keep the same order. For busy n is 1, giving
            // names[1] and AT_NO_CARRIER + 1.
            const int n = ev.getEventId() - hf::HfGwEvents::noCarrier;
            if (phoneMuted) {
                ignored();
                break;
            }
            for (HfgChannel* channel : channels()) {
                sendResult(channel, static_cast<uint16_t>(AT_NO_CARRIER + n), 0, "onServiceEvent", names[n]);
            }
            break;
        }
        case hf::HfGwEvents::gwHfIndStatus:
            OSW_debugOut(1, "HfRouter::%s() [%s] hf ind status update: ind[%d] state[%d]", "onServiceEvent",
                         s, parcels.get<unsigned short>("ind"), parcels.get<bool>("state"));
            // The status is logged for both sides and goes no further.
            ignored();
            break;
        default:
            break;
    }
}

void HfRouter::voiceRecognitionResult(bool state) {
    const auto headunit = static_cast<uint8_t>(bt::RemoteDeviceType::headunit);
    HfgChannel* channel = nullptr;
    // The first slot wins if it holds a head unit; the second is considered only with the handset
    // enabled. If neither matches, no result is sent.
    if (m_hfg[0].deviceType == headunit) {
        channel = &m_hfg[0].channel;
    } else if (m_handsetEnabled && m_hfg[1].deviceType == headunit) {
        channel = &m_hfg[1].channel;
    }
    if (channel == nullptr) {
        return;
    }
    // The notification is sent from the posted task, and the captured pointer refers to a channel
    // inside this router's own m_hfg.
    post([this, channel, state] {
        OSW_debugOut(1, "HfRouter::%s() >>> sending +BVRA:%d notification to HU", "voiceRecognitionResult",
                     state);
        hfgEnableVoiceRec(channel, state ? 1 : 0);
    });
}
