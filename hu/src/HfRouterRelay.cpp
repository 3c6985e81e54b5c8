// Hands-free router: the AT commands of the head unit and the handset, relayed to a gateway.
#include <string>

#include "debug/OSW_debug.h"
#include "hu/src/HfRouter.h"

namespace {

using Call =
    std::function<void(HfAudioGatewayProxy&, tarn::armi::Completion<HfAudioGatewayInterface::CmeResult>)>;

// Kit codes 0 and 1 become hold and accept; any other value becomes reject. A 2 and an unexpected
// 7 therefore both end as reject, and the function has no failure result.
hf::RespHoldAction toRespHoldAction(uint8_t kit) {
    return kit == 0   ? hf::RespHoldAction::hold
           : kit == 1 ? hf::RespHoldAction::accept
                      : hf::RespHoldAction::reject;
}

// Reverse mapping, used when the gateway's state is sent to the unit. Everything except hold and
// accept becomes 2, including RespHoldAction::no, so a caller that must not report "no" as 2 has
// to filter it first, as the query path of runResponseHold does.
uint8_t toKitRespHold(hf::RespHoldAction action) {
    return action == hf::RespHoldAction::hold ? 0 : action == hf::RespHoldAction::accept ? 1 : 2;
}

}  // namespace

// Stack thread: the before-queueing work and the request of each command.
void HfRouter::onAtCommand(HfgChannel* channel, HfgCallbackParms* parms) {
    // Two time limits are handed to queueCommand: the call control one for answering, dialling,
    // holding and hanging up, the other one for the remaining commands. A new case has to pick one
    // of them.
    const auto call = kCallControlTimeout;
    const auto other = kOtherTimeout;
    // Builds the queued closure for commands that need nothing beyond one gateway call and an OK
    // or error. The method name is kept as a bare pointer, so pass string literals; the detail
    // text is built by the caller and kept as a copied string.
    const auto common = [this](const char* method, Gateway gateway, hf::CmeError noGateway, Call c,
                               std::string detail = std::string()) {
        // Everything is captured by value because the closure runs when the request gets its turn,
        // after onAtCommand has returned. Neither parms nor a local of this function may be
        // reached from inside it.
        return [this, method, gateway, noGateway, c, detail](ATRequest* req) {
            OSW_debugOut(1, "HfRouter::%s() ch[%u] %s%s", "onAtCommand", index(req->channel), method,
                         detail.c_str());
            runCommon(req, method, gateway, noGateway, c);
        };
    };
    switch (parms->event) {
        case HFG_EVENT_ANSWER_CALL:
            // The audio router hears of the answer when the command arrives, not when its turn in
            // the queue comes. Moving this call into the closure would delay it behind the
            // commands queued earlier.
            m_audioRouter.onCallAccept(channel);
            // With no call gateway this command is refused with opNotAllowed, whereas the other
            // commands built by common() are refused with noConnection.
            queueCommand(channel, call,
                         common("answerCall", Gateway::call, hf::CmeError::opNotAllowed,
                                [](HfAudioGatewayProxy& p, auto done) { p.answerCall(done); }));
            break;
        case HFG_EVENT_DIAL_NUMBER: {
            // The number is copied into a string because the closure outlives parms. A null
            // pointer becomes an empty string, and the dial request is queued all the same.
            const std::string number = parms->p.phoneNumber ? parms->p.phoneNumber : "";
            m_audioRouter.onDial(channel);
            queueCommand(channel, call,
                         common(
                             "dialNumber", Gateway::call, hf::CmeError::noConnection,
                             [number](HfAudioGatewayProxy& p, auto done) { p.dialNumber(number, done); },
                             " number[" + number + "]"));
            break;
        }
        case HFG_EVENT_MEMORY_DIAL: {
            const std::string location = parms->p.phoneNumber ? parms->p.phoneNumber : "";
            queueCommand(channel, call,
                         common(
                             "memoryDial", Gateway::call, hf::CmeError::noConnection,
                             [location](HfAudioGatewayProxy& p, auto done) { p.memoryDial(location, done); },
                             " location[" + location + "]"));
            break;
        }
        case HFG_EVENT_REDIAL:
            m_audioRouter.onMemoryDial(channel);
            queueCommand(channel, call,
                         common("redial", Gateway::call, hf::CmeError::noConnection,
                                [](HfAudioGatewayProxy& p, auto done) { p.redial(done); }));
            break;
        case HFG_EVENT_CALL_HOLD:
            onCallHold(channel, parms);
            break;
        case HFG_EVENT_QUERY_RESPONSE_HOLD:
            // The query has no action of its own, so RespHoldAction::no fills the parameter. On
            // the query path runResponseHold uses it for logging and nothing else.
            queueCommand(channel, call,
                         [this](ATRequest* req) { runResponseHold(req, true, hf::RespHoldAction::no); });
            break;
        case HFG_EVENT_RESPONSE_HOLD: {
            // The kit value is translated now, so that the closure carries a plain enum value and
            // does not touch parms later.
            const hf::RespHoldAction action = toRespHoldAction(parms->p.respHold);
            queueCommand(channel, call,
                         [this, action](ATRequest* req) { runResponseHold(req, false, action); });
            break;
        }
        case HFG_EVENT_HANGUP:
            m_audioRouter.onCallHangUp(channel);
            queueCommand(channel, call,
                         common("hangUp", Gateway::call, hf::CmeError::noConnection,
                                [](HfAudioGatewayProxy& p, auto done) { p.hangUp(done); }));
            break;
        case HFG_EVENT_LIST_CURRENT_CALLS:
            queueCommand(channel, other, [this](ATRequest* req) { runListCurrentCalls(req); });
            break;
        case HFG_EVENT_ENABLE_CALLER_ID:
        case HFG_EVENT_ENABLE_CALL_WAITING: {
            const bool enable = parms->p.enabled;
            // Both notification commands share one runner. This flag selects the cache, the
            // gateway method and the answer given when no gateway is there.
            const bool callerId = parms->event == HFG_EVENT_ENABLE_CALLER_ID;
            queueCommand(channel, other, [this, enable, callerId](ATRequest* req) {
                runNotification(req, enable, callerId);
            });
            break;
        }
        case HFG_EVENT_GENERATE_DTMF: {
            const uint8_t tone = parms->p.dtmf;
            // The tone goes to the gateway that holds the call, as the call commands do, but it is
            // queued with the shorter-named general limit rather than the call control one.
            queueCommand(channel, other,
                         common(
                             "generateDtmf", Gateway::call, hf::CmeError::noConnection,
                             [tone](HfAudioGatewayProxy& p, auto done) { p.generateDtmf(tone, done); },
                             std::string(" dtmf[") + static_cast<char>(tone) + "]"));
            break;
        }
        case HFG_EVENT_GET_LAST_VOICE_TAG:
            queueCommand(channel, other, [this](ATRequest* req) { runVoiceTag(req); });
            break;
        case HFG_EVENT_ENABLE_VOICE_RECOGNITION: {
            const bool enable = parms->p.enabled;
            queueCommand(channel, other,
                         [this, enable](ATRequest* req) { runVoiceRecognition(req, enable); });
            break;
        }
        case HFG_EVENT_DISABLE_NREC:
            queueCommand(channel, other,
                         common("disableNrec", Gateway::command, hf::CmeError::noConnection,
                                [](HfAudioGatewayProxy& p, auto done) { p.disableNrec(done); }));
            break;
        case HFG_EVENT_REPORT_MIC_VOLUME:
        case HFG_EVENT_REPORT_SPK_VOLUME: {
            const uint8_t gain = parms->p.gain;
            const bool mic = parms->event == HFG_EVENT_REPORT_MIC_VOLUME;
            queueCommand(channel, other,
                         common(
                             mic ? "reportMicrophoneGain" : "reportSpeakerValue", Gateway::command,
                             hf::CmeError::noConnection,
                             [gain, mic](HfAudioGatewayProxy& p, auto done) {
                                 // The conditional expression stands in for an if: exactly one of
                                 // the two requests is issued, and done is handed to that one.
                                 mic ? p.reportMicrophoneGain(gain, done) : p.reportSpeakerValue(gain, done);
                             },
                             " gain[" + std::to_string(gain) + "]"));
            break;
        }
        case HFG_EVENT_QUERY_NETWORK_OPERATOR:
            queueCommand(channel, other, [this](ATRequest* req) { runQueryNetworkOperator(req); });
            break;
        case HFG_EVENT_QUERY_SUBSCRIBER_NUMBER:
            queueCommand(channel, other, [this](ATRequest* req) { runQuerySubscriberNumber(req); });
            break;
        case HFG_EVENT_SET_NETWORK_OPERATOR_FORMAT:
            queueCommand(channel, other, [this](ATRequest* req) { runSetNetworkOperatorFormat(req); });
            break;
        case HFG_EVENT_ENABLE_EXTENDED_ERRORS:
            queueCommand(channel, other, [this](ATRequest* req) { runExtendedErrors(req); });
            break;
        // Events without a case are dropped here: nothing is queued and nothing is answered from
        // this function.
        default:
            break;
    }
}

// Picks the proxy when a request runs, not when it is queued, so a link change in between is taken
// into account. The result can be null, and callers test it before use.
HfRouter::Proxy HfRouter::chooseGateway(Gateway gateway) {
    switch (gateway) {
        case Gateway::call:
            return callProxy();
        case Gateway::phoneFirst:
            // The phone is preferred only if bit 0 of the connection mode is set and its side is
            // up. Mode 3 gives 3 & 1 = 1 and passes the first test; mode 2 gives 0 and falls back
            // to proxy().
            if ((static_cast<unsigned>(m_connMode) & 1) && isUp(ph)) {
                return m_phProxy.m_proxy;
            }
            return proxy();
        case Gateway::command:
        default:
            return proxy();
    }
}

// Shared path for simple commands. The request leaves in one of three ways: refused here for lack
// of a gateway, held back by gatewayFree, or sent with a completion from commonCompletion that
// answers it and moves the queue on.
void HfRouter::runCommon(ATRequest* req, const char* method, Gateway gateway, hf::CmeError noGateway,
                         const Call& call) {
    Proxy g = chooseGateway(gateway);
    if (!g) {
        OSW_debugOut(1,
                     gateway == Gateway::call ? "HfRouter::%s() ch[%u] no call proxy"
                                              : "HfRouter::%s() ch[%u] no proxy",
                     __func__, index(req->channel));
        // Answer first, then advance. nextAtRequest ends this request's turn, so a path that
        // returned without calling it would leave the following commands waiting.
        answerWithError(req, noGateway);
        nextAtRequest(req);
        return;
    }
    // On false this function neither answers nor advances, so gatewayFree has the request from
    // here on. Adding an answer in this branch would risk a second one for the same command.
    if (!gatewayFree(req, g, method)) {
        return;
    }
    call(*g, commonCompletion(req, getProxyId(g), method));
}

// Makes the reply handler for calls that return a status and a CME error. It separates two duties:
// answering the unit, done only while the request is still the current one, and releasing the
// method on that side for waiting requests, done for any reply that did not fail.
tarn::armi::Completion<HfRouter::Cme> HfRouter::commonCompletion(ATRequest* req, ProfileProxyService side,
                                                                 const char* method,
                                                                 std::function<void(const Cme&)> before) {
    // The id is read now because a reply may come after the request has ended. The pointer alone
    // could not tell this request from a later one, so isCurrent compares both.
    const uint64_t id = req->id;
    return [this, req, id, side, method, before](const Cme& r, const ErrorCode& ec) {
        if (failed(method, ec, side, req, id)) {
            return;
        }
        OSW_debugOut(1, "HfRouter::%s() [%s] %s[%s],cmeerr[%s]", "commonCompletion", toString(side), method,
                     util::toString(r.first), hf::toString(r.second));
        // The hook runs before the isCurrent test, so a late reply still updates what it records.
        // runNotification relies on this to keep its cache in line with what the gateway accepted.
        if (before) {
            before(r);
        }
        if (isCurrent(req, id)) {
            // If the unit already got its answer, no second one is sent, yet the queue must still
            // advance, hence nextAtRequest stands outside this test.
            if (!answeredLate(req, method, side)) {
                answerWithOkOrError(r.first == util::Status::success, req, r.second);
            }
            nextAtRequest(req);
        }
        // Outside the isCurrent block on purpose: even when the request is over, the gateway
        // method is free again and whoever waits for it must be resumed.
        resumeWaiting(side, method);
    };
}

// Repeats a setting on the phone so that both gateways hold the same one. It needs both sides
// linked and the phone up. The unit's answer does not depend on it, as the result is just logged.
void HfRouter::mirrorToPhone(const char* method, const Call& call) {
    if (!bothLinked() || !isUp(ph)) {
        return;
    }
    // A method still pending on the phone is skipped, not queued, so the mirrored setting is best
    // effort.
    if (!callable(m_phProxy.m_proxy, method)) {
        OSW_debugOut(1, "HfRouter::%s() [ph] %s pending - skipped", __func__, method);
        return;
    }
    // No request or id is passed to failed() since no AT command waits for this reply.
    // resumeWaiting is still needed, because the mirrored call occupied the method on the phone
    // side.
    call(*m_phProxy.m_proxy, [this, method](const Cme& r, const ErrorCode& ec) {
        if (failed(method, ec, ph)) {
            return;
        }
        OSW_debugOut(1, "HfRouter::%s() [ph] %s[%s],cmeerr[%s]", "mirrorToPhone", method,
                     util::toString(r.first), hf::toString(r.second));
        resumeWaiting(ph, method);
    });
}

// Serves repeated settings from a cache and sends real changes to the gateway, then to the phone.
// The cache holds 1 for enabled and 2 for disabled; any other value matches neither, so the
// request goes out.
void HfRouter::runNotification(ATRequest* req, bool enable, bool callerId) {
    // A reference to the member, not to a local. That is why the completion below may capture it
    // by reference and write it after this function has returned.
    int& cache = callerId ? m_callerIdNotification : m_callWaitingNotification;
    const char* what = callerId ? "caller id" : "call waiting";
    const char* method = callerId ? "enableCallerIdNotification" : "enableCallWaitingNotification";
    OSW_debugOut(1, "HfRouter::%s() ch[%u] %s enabled[%d]", __func__, index(req->channel), method, enable);
    // With the cache at 1, a further enable is answered at once without the gateway, while a
    // disable goes on to it.
    if ((cache == 1 && enable) || (cache == 2 && !enable)) {
        OSW_debugOut(1, "HfRouter::%s() %s: already %s", __func__, what, enable ? "enabled" : "disabled");
        if (!answeredLate(req, __func__)) {
            answerWithOk(req);
        }
        nextAtRequest(req);
        return;
    }
    Proxy g = proxy();
    if (!g) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no proxy", __func__, index(req->channel));
        // A headset asking for call waiting gets OK even without a gateway; caller id, or another
        // kind of unit, gets an error. The cache stays untouched, so the next such request is
        // tried on the gateway again.
        if (!callerId && isHeadset(req->channel)) {
            OSW_debugOut(1, "HfRouter::%s() ch[%u] fake OK to BTH", __func__, index(req->channel));
            answerWithOk(req);
        } else {
            answerWithError(req, hf::CmeError::noConnection);
        }
        nextAtRequest(req);
        return;
    }
    if (!gatewayFree(req, g, method)) {
        return;
    }
    // The setting is captured by value so that the same closure serves both the main gateway and
    // the mirrored call to the phone.
    const Call call = [callerId, enable](HfAudioGatewayProxy& p, tarn::armi::Completion<Cme> done) {
        callerId ? p.enableCallerIdNotification(enable, done) : p.enableCallWaitingNotification(enable, done);
    };
    call(*g, commonCompletion(req, getProxyId(g), method, [&cache, what, enable](const Cme& r) {
        // The cache changes on success alone. After a refusal the old value stays, and a repeat of
        // the command reaches the gateway instead of being answered from the cache.
        if (r.first == util::Status::success) {
            cache = enable ? 1 : 2;
            OSW_debugOut(1, "HfRouter::%s() %s: %s", "runNotification", what,
                         enable ? "ENABLED" : "DISABLED");
        }
    }));
    mirrorToPhone(method, call);
}

// Without a gateway the unit gets OK rather than an error, unlike the other runners that need one.
// Otherwise the gateway's result decides the answer, and the phone receives the same setting
// through mirrorToPhone.
void HfRouter::runExtendedErrors(ATRequest* req) {
    OSW_debugOut(1, "HfRouter::%s() ch[%u] enableExtendedErrors", __func__, index(req->channel));
    Proxy g = proxy();
    if (!g) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no proxy - fake OK", __func__, index(req->channel));
        answerWithOk(req);
        nextAtRequest(req);
        return;
    }
    if (!gatewayFree(req, g, "enableExtendedErrors")) {
        return;
    }
    const Call call = [](HfAudioGatewayProxy& p, tarn::armi::Completion<Cme> done) {
        p.enableExtendedErrors(done);
    };
    call(*g, commonCompletion(req, getProxyId(g), "enableExtendedErrors"));
    mirrorToPhone("enableExtendedErrors", call);
}

void HfRouter::runVoiceRecognition(ATRequest* req, bool enable) {
    OSW_debugOut(1, "HfRouter::%s() ch[%u] enableVoiceRecognition enabled[%d]", __func__, index(req->channel),
                 enable);
    Proxy g = chooseGateway(Gateway::phoneFirst);
    if (!g) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no proxy", __func__, index(req->channel));
        answerWithError(req, hf::CmeError::noConnection);
        nextAtRequest(req);
        return;
    }
    if (!gatewayFree(req, g, "enableVoiceRecognition")) {
        return;
    }
    if (getProxyId(g) == ph) {
        OSW_debugOut(1, "HfRouter::%s() forward voice recognition request to phone service", __func__);
    }
    // Told after gatewayFree has passed, so a request that is held back does not touch the audio,
    // and before the gateway call, so the callback for the result is registered when the reply
    // arrives.
    m_audioRouter.onVoiceRecogitionActivation(req->channel, enable,
                                              [this](bool state) { voiceRecognitionResult(state); });
    g->enableVoiceRecognition(enable, commonCompletion(req, getProxyId(g), "enableVoiceRecognition"));
}

// Has its own completion because the reply carries a third element, the hold state, which the unit
// must receive before the OK. Query and action share that completion and differ in the call made
// and in how the state "no" is reported.
void HfRouter::runResponseHold(ATRequest* req, bool query, hf::RespHoldAction action) {
    const char* method = query ? "queryResponseHold" : "responseHold";
    OSW_debugOut(1, "HfRouter::%s() ch[%u] %s action[%s]", __func__, index(req->channel), method,
                 hf::toString(action));
    Proxy g = callProxy();
    if (!g) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no call proxy", __func__, index(req->channel));
        answerWithError(req, hf::CmeError::noConnection);
        nextAtRequest(req);
        return;
    }
    if (!gatewayFree(req, g, method)) {
        return;
    }
    const ProfileProxyService side = getProxyId(g);
    const uint64_t id = req->id;
    auto done = [this, req, id, side, method, query](const HfAudioGatewayInterface::RespHoldResult& r,
                                                     const ErrorCode& ec) {
        if (failed(method, ec, side, req, id)) {
            return;
        }
        const util::Status status = std::get<0>(r);
        const hf::RespHoldAction state = std::get<2>(r);
        OSW_debugOut(1, "HfRouter::%s() [%s] %s[%s],cmeerr[%s],state[%s]", "runResponseHold", toString(side),
                     method, util::toString(status), hf::toString(std::get<1>(r)), hf::toString(state));
        if (isCurrent(req, id)) {
            const bool late = answeredLate(req, method, side);
            if (!late && status != util::Status::success) {
                answerWithError(req, std::get<1>(r));
            } else if (!late) {
                // A query that finds no held call is answered with a bare OK. With state accept,
                // toKitRespHold gives 1, which is sent first and followed by OK. After a
                // successful action the state is sent whatever it is.
                if (!query || state != hf::RespHoldAction::no) {
                    const BtStatus s = sendResult(req->channel, AT_RESPONSE_AND_HOLD, toKitRespHold(state),
                                                  "runResponseHold", "HFG_SendRespHoldState");
                    (void)s;
                }
                // OK closes the AT exchange, so the state result has to go out ahead of it.
                answerWithOk(req);
            }
            nextAtRequest(req);
        }
        resumeWaiting(side, method);
    };
    if (query) {
        g->queryResponseHold(done);
    } else {
        g->responseHold(action, done);
    }
}

void HfRouter::runVoiceTag(ATRequest* req) {
    OSW_debugOut(1, "HfRouter::%s() ch[%u] getLatVoiceTag", __func__, index(req->channel));
    Proxy g = proxy();
    if (!g) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no proxy", __func__, index(req->channel));
        answerWithError(req, hf::CmeError::noConnection);
        nextAtRequest(req);
        return;
    }
    // Checked before gatewayFree, so a refused command never occupies the gateway method. It also
    // means the reply below can come from the modem side alone, which is why nad is fixed there.
    if (getProxyId(g) == ph) {
        // The phone side does not serve this method.
        OSW_debugOut(1, "HfRouter::%s() ch[%u] not supported by the phone", __func__, index(req->channel));
        answerWithError(req, hf::CmeError::opNotSupported);
        nextAtRequest(req);
        return;
    }
    if (!gatewayFree(req, g, "getLatVoiceTag")) {
        return;
    }
    const uint64_t id = req->id;
    g->getLatVoiceTag([this, req, id](const HfAudioGatewayInterface::TextResult& r, const ErrorCode& ec) {
        if (failed("getLatVoiceTag", ec, nad, req, id)) {
            return;
        }
        OSW_debugOut(1, "HfRouter::%s() [nad] getLatVoiceTag[%s],cmeerr[%s]", "runVoiceTag",
                     util::toString(std::get<0>(r)), hf::toString(std::get<1>(r)));
        if (isCurrent(req, id)) {
            const bool late = answeredLate(req, "runVoiceTag", nad);
            if (!late && std::get<0>(r) != util::Status::success) {
                answerWithError(req, std::get<1>(r));
            } else if (!late) {
                // The kit is given a bare pointer to the text, and r is just a reference lent to
                // this callback. The text is therefore copied into the Response first, and the
                // pointer is taken from that copy; finish() then receives the Response with the
                // send status.
                Response* response = newResponse();
                response->text = std::get<2>(r);
                const BtStatus s =
                    finish(response, HFG_SendHfResults(req->channel, AT_VOICE_TAG,
                                                       reinterpret_cast<uintptr_t>(response->text.c_str()), 4,
                                                       &response->results, true));
                OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_VoiceTagRsp[%s]", "runVoiceTag",
                             index(req->channel), bt::btStatusToString(s));
            }
            nextAtRequest(req);
        }
        resumeWaiting(nad, "getLatVoiceTag");
    });
}

// Stack thread: AT text the kit did not decode. What the character-set commands do not take is
// refused in its turn, after the commands before it; line ends left in front of a command are
// not part of it.
void HfRouter::onATCommandData(HfgChannel* channel, HfgCallbackParms* parms) {
    // A missing data block or buffer yields an empty text. Otherwise the length comes from
    // dataLen, so the raw bytes need no terminating zero.
    const HfgAtData* data = parms->p.data;
    std::string text = data != nullptr && data->rawData != nullptr
                           ? std::string(reinterpret_cast<const char*>(data->rawData), data->dataLen)
                           : std::string();
    OSW_debugOut(1, "HfRouter::%s() ch[%u]AT[%s]len[%u]", __func__, index(channel), text.c_str(),
                 static_cast<unsigned>(text.size()));
    // "\r\nAT+CSCS?\r" becomes "AT+CSCS?\r": trailing line ends stay. When the text is nothing but
    // line ends the search returns npos and erase clears it all, which the next test catches.
    text.erase(0, text.find_first_not_of("\r\n"));
    if (text.empty()) {
        return;  // no command
    }
    // A text shorter than seven characters simply compares unequal. When onCSCSCommand returns 1,
    // as for "AT+CSCSX", nothing was queued and the command falls through to the refusal.
    if (text.compare(0, 7, "AT+CSCS") == 0 && onCSCSCommand(channel, text) == 0) {
        return;
    }
    queueCommand(channel, kOtherTimeout, [this](ATRequest* req) { runUnsupported(req); });
}

// Needs no gateway, so it sends the error and advances the queue in one go.
void HfRouter::runUnsupported(ATRequest* req) {
    sendResult(req->channel, AT_ERROR, toCmeCode(hf::CmeError::opNotSupported), "onATCommandData", "sendErr");
    nextAtRequest(req);
}

int HfRouter::onCSCSCommand(HfgChannel* channel, const std::string& text) {
    // The test form has to be checked before the set form, since "AT+CSCS=" is also a prefix of
    // "AT+CSCS=?". The chosen name is a literal, so the queued closure can keep the pointer.
    const char* what = text.compare(0, 9, "AT+CSCS=?") == 0  ? "onCSCSTest"
                       : text.compare(0, 8, "AT+CSCS?") == 0 ? "onCSCSRead"
                       : text.compare(0, 8, "AT+CSCS=") == 0 ? "onCSCSSet"
                                                             : nullptr;
    if (what == nullptr) {
        return 1;
    }
    queueCommand(channel, kOtherTimeout,
                 [this, what, text](ATRequest* req) { runCharacterSet(req, what, text); });
    return 0;
}
