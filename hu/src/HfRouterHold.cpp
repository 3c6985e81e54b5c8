// Hands-free router: call hold (AT+CHLD), with head-unit indexes translated back to the
// gateway's and the two-step accept of a modem call while the phone has a call. A command that
// names a call acts on that call alone, on the gateway that owns it.
#include <algorithm>

#include "debug/OSW_debug.h"
#include "hu/src/HfRouter.h"

namespace {

// True for the two actions that take another call while the active ones are released or held.
// These are the only actions that can start the audio accept or the two-step accept below.
bool acceptsOther(hf::HoldAction action) {
    return action == hf::HoldAction::releaseAcitveCals || action == hf::HoldAction::holdActiveCalls;
}

}  // namespace

// Stack thread.
void HfRouter::onCallHold(HfgChannel* channel, const HfgCallbackParms* parms) {
    // A command without hold data falls back to a default HfgCallHold, so the code below needs no
    // null check.
    const HfgCallHold hold = parms->p.hold != nullptr ? *parms->p.hold : HfgCallHold{};
    // The action is capped at 4 before the cast, so a received 9 is handled as 4.
    const auto action = static_cast<hf::HoldAction>(std::min<uint8_t>(hold.action, 4));
    const unsigned char callIndex = hold.index;
    if (acceptsOther(action)) {
        // The audio router hears of an accept only if a call is ringing. A ringing modem call is
        // enough; a ringing phone call counts only while the modem has neither a call nor a setup.
        // With modem call=1, setup=0 and phone setup=1, nothing is reported.
        const bool nadIncoming = m_nadProxy.m_callSetup == 1;
        const bool nadIdle = m_nadProxy.m_call == 0 && m_nadProxy.m_callSetup == 0;
        if (nadIncoming || (nadIdle && m_phProxy.m_callSetup == 1)) {
            m_audioRouter.onCallAccept(channel);
        }
    }
    // Index and action are captured by value, so the queued work does not depend on parms when it
    // runs.
    queueCommand(channel, kCallControlTimeout,
                 [this, callIndex, action](ATRequest* req) { runCallHold(req, callIndex, action); });
}

void HfRouter::runCallHold(ATRequest* req, unsigned char callIndex, hf::HoldAction action) {
    const unsigned ch = index(req->channel);
    OSW_debugOut(1, "HfRouter::%s() ch[%u] performCallHoldAction: index[%u] action[%s]", "onCallHold", ch,
                 callIndex, hf::toString(action));
    // With one gateway linked there is nothing to translate, and the index goes out as received.
    if (!bothLinked()) {
        handleCallHoldAction(callIndex, action, req, callProxy());
        return;
    }
    OSW_debugOut(1, "HfRouter::%s() index from combined mode", "onCallHold");
    // Index 0 names no single call, so this is the one path that can lead to the two-step accept.
    if (callIndex == 0) {
        OSW_debugOut(1, "HfRouter::%s() index = 0, all calls specified by event", "onCallHold");
        handleCallHold(0, action, req);
        return;
    }
    // In and out value: it enters as the head unit's index, and after a successful lookup it is
    // sent as the index of the gateway named by owner.
    unsigned char gatewayIndex = callIndex;
    ProfileProxyService owner = nad;
    if (m_callManager.findHuIndex(gatewayIndex, owner)) {
        handleCallHoldAction(gatewayIndex, action, req, proxy(owner));
        return;
    }
    OSW_debugOut(1, "HfRouter::%s() index from combined mode not found, send answer with error",
                 "onCallHold");
    OSW_debugOut(1, "HfRouter::%s() ch[%u] CME error: index not found", "onCallHold", ch);
    answerWithOkOrError(false, req, hf::CmeError::invalidIndex);
    // No gateway is called on this path, so the queue has to be moved on here.
    nextAtRequest(req);
}

void HfRouter::handleCallHold(unsigned char callIndex, hf::HoldAction action, ATRequest* req) {
    const unsigned ch = index(req->channel);
    // Two steps are needed only when the action takes another call, the phone has an established
    // call and the modem has one in setup. In all other cases a single command goes to the current
    // call gateway.
    if (!acceptsOther(action) || m_phProxy.m_call == 0 || m_nadProxy.m_callSetup == 0) {
        if (!acceptsOther(action)) {
            OSW_debugOut(1, "HfRouter::%s() default, other action", __func__);
        }
        handleCallHoldAction(callIndex, action, req, callProxy());
        return;
    }
    // The phone's call ends first, then the modem's call is taken; the calls change owner only
    // once the hang-up is answered in time.
    m_audioRouter.onCallHangUp(req->channel);
    Proxy gateway = proxy(ph);
    if (!gateway) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no call proxy", __func__, ch);
        answerWithError(req, hf::CmeError::noConnection);
        nextAtRequest(req);
        return;
    }
    if (!gatewayFree(req, gateway, "hangUp")) {
        return;
    }
    const ProfileProxyService side = getProxyId(gateway);
    // The id travels with the pointer so that the reply can check that req still stands for the
    // same request.
    const uint64_t id = req->id;
    gateway->hangUp([this, req, id, ch, side, callIndex, action](const Cme& r, const ErrorCode& ec) {
        if (failed("handleCallHold", ec, side, req, id)) {
            return;
        }
        OSW_debugOut(1, "HfRouter::%s() ch[%u][%s] hangUp[%s],cmeerr[%s]", "handleCallHold", ch,
                     toString(side), util::toString(r.first), hf::toString(r.second));
        if (isCurrent(req, id)) {
            if (answeredLate(req, "handleCallHold", side)) {
                nextAtRequest(req);
            } else {
                // The owner changes before callProxy() is asked, because the second step is meant
                // for the modem.
                m_callManager.setCallService(true, nad);
                handleCallHoldAction(callIndex, action, req, callProxy());
            }
        }
        // Reached even when the request is no longer current, since work waiting for this gateway
        // does not depend on it.
        resumeWaiting(side, "hangUp");
    });
}

void HfRouter::handleCallHoldAction(unsigned char callIndex, hf::HoldAction action, ATRequest* req,
                                    const Proxy& gateway) {
    if (!gateway) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no call proxy", __func__, index(req->channel));
        answerWithError(req, hf::CmeError::noConnection);
        nextAtRequest(req);
        return;
    }
    if (!gatewayFree(req, gateway, "performCallHoldAction")) {
        return;
    }
    // Last step of every hold path that reaches a gateway. The completion also refreshes the call
    // list, as a hold action can change several calls at once.
    gateway->performCallHoldAction(callIndex, action,
                                   commonCompletion(req, getProxyId(gateway), "performCallHoldAction",
                                                    [this](const Cme&) { callListUpdate(false); }));
}
