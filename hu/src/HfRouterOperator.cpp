// Hands-free router: network operator (AT+COPS), subscriber number (AT+CNUM) and character set
// (AT+CSCS). The operator name is cached and queried again whenever the call state changes.
#include "debug/OSW_debug.h"
#include "hu/src/HfRouter.h"
#include "util/TextConversion.h"

namespace {

using TextResult = HfAudioGatewayInterface::TextResult;
using SubscriberResult = HfAudioGatewayInterface::SubscriberResult;

// The first character of a stored operator text is one of these two markers and tells which
// gateway gave the name; the trace in onNetworkOperator skips it.
constexpr char kModemMarker = 0x11;
constexpr char kPhoneMarker = 0x12;
// Limit handed to cutUtf8 for the name alone; the marker comes on top of it.
constexpr std::size_t kOperatorChars = 24;

}  // namespace

// The result holds at least the marker, so an empty name still gives a text of length one. A side
// other than nad gets the phone marker.
std::string HfRouter::operatorText(ProfileProxyService side, const std::string& name) {
    return std::string(1, side == nad ? kModemMarker : kPhoneMarker) + util::cutUtf8(name, kOperatorChars);
}

// Uses the enum's numeric value as an index, so the table order has to follow hf::NumberFormat:
// value 11 gives 0x91, while 14 or more falls back to 0x80 instead of reading past the end.
uint8_t HfRouter::typeOfAddress(hf::NumberFormat format) {
    static const uint8_t types[14] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0x00, 0x01,
                                      0x03, 0x04, 0x08, 0x09, 0x91, 0x81, 0xA1};
    const auto v = static_cast<uint8_t>(format);
    return v < 14 ? types[v] : 0x80;
}

// AT+COPS=3,0 -----------------------------------------------------------------------------------

void HfRouter::runSetNetworkOperatorFormat(ATRequest* req) {
    OSW_debugOut(1, "HfRouter::%s() ch[%u] setNetworkOperatorFormat", "onSetNetworkOperatorFormat",
                 index(req->channel));
    const auto call = [](HfAudioGatewayProxy& p, tarn::armi::Completion<Cme> done) {
        p.setNetworkOperatorFormat(done);
    };
    // The chain below asks the phone first and then the NAD, so it needs both links; otherwise the
    // command takes the runCommon path, with noConnection as its error.
    if (!bothLinked()) {
        runCommon(req, "setNetworkOperatorFormat", Gateway::command, hf::CmeError::noConnection, call);
        return;
    }
    // On false the request is neither answered nor ended: gatewayFree has noted it as waiting, and
    // resumeWaiting later runs this handler again from the top.
    if (!gatewayFree(req, m_phProxy.m_proxy, "setNetworkOperatorFormat")) {
        return;
    }
    // The request may have ended at its deadline when an answer comes: it is read only while it
    // is the running one.
    const uint64_t id = req->id;
    // Copied because the trace in the reply is written before isCurrent has shown that req may
    // still be read.
    const unsigned ch = index(req->channel);
    // When the NAD is asked as well, its result alone decides the answer and the phone's is just
    // traced: phone error, then NAD success, gives OK.
    m_phProxy.m_proxy->setNetworkOperatorFormat([this, req, id, ch](const Cme& r, const ErrorCode& ec) {
        if (failed("setNetworkOperatorFormat", ec, ph, req, id)) {
            return;
        }
        OSW_debugOut(1, "HfRouter::%s() ch[%u] PHONE setNetworkOperatorFormat[%s],cmeerr[%s]",
                     "onSetNetworkOperatorFormat", ch, util::toString(r.first), hf::toString(r.second));
        // Comes before the isCurrent check because this reply may belong to a request that ended
        // at its deadline, while a later one waits for the same method to become free.
        resumeWaiting(ph, "setNetworkOperatorFormat");
        if (!isCurrent(req, id)) {
            return;
        }
        // Looked up again at this point, since the NAD link may have changed while the phone was
        // answering; without it the phone's result becomes the answer below.
        if (isUp(nad) && callable(m_nadProxy.m_proxy, "setNetworkOperatorFormat")) {
            m_nadProxy.m_proxy->setNetworkOperatorFormat(
                [this, req, id, ch](const Cme& n, const ErrorCode& e) {
                    if (failed("setNetworkOperatorFormat", e, nad, req, id)) {
                        return;
                    }
                    OSW_debugOut(1, "HfRouter::%s() ch[%u] NAD setNetworkOperatorFormat[%s],cmeerr[%s]",
                                 "onSetNetworkOperatorFormat", ch, util::toString(n.first),
                                 hf::toString(n.second));
                    if (isCurrent(req, id)) {
                        // answeredLate sends the error itself when the time is over, so skipping
                        // the normal answer keeps it to one final result.
                        if (!answeredLate(req, "onSetNetworkOperatorFormat", " NAD ")) {
                            answerWithOkOrError(n.first == util::Status::success, req, n.second);
                        }
                        nextAtRequest(req);
                    }
                    resumeWaiting(nad, "setNetworkOperatorFormat");
                });
            return;
        }
        if (!answeredLate(req, "onSetNetworkOperatorFormat", " PHONE ")) {
            answerWithOkOrError(r.first == util::Status::success, req, r.second);
        }
        nextAtRequest(req);
    });
}

// AT+COPS? ----------------------------------------------------------------------------------------

void HfRouter::runQueryNetworkOperator(ATRequest* req) {
    OSW_debugOut(1, "HfRouter::%s() ch[%u] queryNetworkOperator", "onQueryNetworkOperator",
                 index(req->channel));
    const uint64_t id = req->id;
    // The query state is handled in a posted task, and the request may end before that task runs.
    // The id is checked along with the pointer because a later request can sit at the same
    // address.
    post([this, req, id] {
        if (!isCurrent(req, id)) {
            return;
        }
        const unsigned ch = index(req->channel);
        // A query is already under way, for example one from requeryNetworkOperator. The request
        // is parked without a second gateway call, and onNetworkOperator answers it with the next
        // result that comes in.
        if (m_netOperInProg) {
            OSW_debugOut(1, "HfRouter::%s() ch[%u] queryNetworkOperator, netOperInProg",
                         "onQueryNetworkOperator", ch);
            // One pointer is enough, as the queue runs a single request at a time.
            m_pendingCopsRequest = req;
            return;
        }
        // During a call the cached name is sent without asking a gateway, unless m_netOperRequery
        // says it must be fetched anew. With no call the gateway is asked each time.
        if (isAnyCall() && !m_netOperRequery) {
            OSW_debugOut(1, "HfRouter::%s() ch[%u] queryNetworkOperator, net oper ready",
                         "onQueryNetworkOperator", ch);
            if (!answeredLate(req, "onQueryNetworkOperator")) {
                sendNetworkOperator(req->channel, m_networkOperator);
            }
            nextAtRequest(req);
            return;
        }
        // Set before the query starts, because queryNetworkOperator can fail at once, and
        // failNetworkOperatorQuery then has to find the parked request and reset the flag.
        m_pendingCopsRequest = req;
        m_netOperInProg = true;
        m_netOperRequery = false;
        queryNetworkOperator();
    });
}

// Does not start a second query beside a running one but counts it. Two calls during a running
// query raise the count to 2, and onNetworkOperator then starts two more, one after the other.
void HfRouter::requeryNetworkOperator() {
    if (m_netOperInProg) {
        ++m_netOperCountRequests;
        OSW_debugOut(1, "HfRouter::%s() netOperCountRequests[%d]", __func__, m_netOperCountRequests);
        return;
    }
    m_netOperInProg = true;
    queryNetworkOperator();
}

// Picks the gateway to ask. The caller must have set m_netOperInProg already; it stays set until
// the last counted query is done or one fails.
void HfRouter::queryNetworkOperator() {
    OSW_debugOut(1, "HfRouter::%s() queryNetworkOperator, count[%d]", __func__, m_netOperCountRequests);
    // Also the choice when both gateways are linked and neither has a call or a call setup.
    ProfileProxyService side = nad;
    bool found = true;
    if (bothLinked()) {
        OSW_debugOut(1, "HfRouter::%s() phone and nad connection", __func__);
        // An active call on either side goes before a call setup, and within each kind the NAD
        // goes before the phone. With a setup on the NAD and an active call on the phone, the
        // phone is asked.
        if (m_nadProxy.m_call != 0) {
            side = nad;
        } else if (m_phProxy.m_call != 0) {
            side = ph;
        } else if (m_nadProxy.m_callSetup != 0) {
            side = nad;
        } else if (m_phProxy.m_callSetup != 0) {
            side = ph;
        }
    } else {
        Proxy gateway = callProxy();
        if (!gateway && isUp(nad)) {
            gateway = m_nadProxy.m_proxy;
            OSW_debugOut(1, "HfRouter::%s() no call proxy - use nad proxy", __func__);
        }
        found = gateway != nullptr;
        side = getProxyId(gateway);
    }
    // found is tested first, so that side is not used to look up an instance when there was no
    // gateway to take it from.
    if (!found || !callable(instance(side).m_proxy, "queryNetworkOperator")) {
        OSW_debugOut(1, "HfRouter::%s() no call proxy", __func__);
        failNetworkOperatorQuery();
        return;
    }
    queryNetworkOperatorForProxy(side);
}

void HfRouter::queryNetworkOperatorForProxy(ProfileProxyService side) {
    instance(side).m_proxy->queryNetworkOperator([this, side](const TextResult& r, const ErrorCode& ec) {
        // The failure is posted, so the query state changes in a posted task here too, as it does
        // for a normal result.
        if (ec) {
            post([this] { failNetworkOperatorQuery(); });
        }
        // No request is passed, because the query may run without one; a parked request gets its
        // error from failNetworkOperatorQuery.
        if (failed("queryNetworkOperatorForProxy", ec, side)) {
            return;
        }
        // The values are copied out of r, which is a reference that the posted task must not rely
        // on after this callback returns.
        const std::string text = operatorText(side, std::get<2>(r));
        const util::Status status = std::get<0>(r);
        const hf::CmeError error = std::get<1>(r);
        post([this, side, status, error, text] { onNetworkOperator(side, status, error, text); });
    });
}

// Only a name the gateway gave is kept and sent; after a failure the next AT+COPS? asks again,
// also during a call.
void HfRouter::onNetworkOperator(ProfileProxyService side, util::Status status, hf::CmeError error,
                                 const std::string& text) {
    // The name is traced from its second character to leave out the marker; operatorText
    // guarantees that there is one.
    OSW_debugOut(1, "HfRouter::%s() [%s] queryNetworkOperator[%s],cmeerr[%s],oper[%s]",
                 "queryNetworkOperator", toString(side), util::toString(status), hf::toString(error),
                 text.c_str() + 1);
    const bool ok = status == util::Status::success;
    if (ok) {
        m_networkOperator = text;
    } else {
        m_networkOperator.clear();
        // Without this flag an AT+COPS? during a call would be answered from the cache that was
        // just emptied.
        m_netOperRequery = true;
    }
    // nextAtRequest clears this pointer when the parked request ends, so a non-null one is still
    // running. It is taken over and reset before the next query starts, since that query can fail
    // at once and would otherwise answer the same request a second time.
    ATRequest* req = m_pendingCopsRequest;
    m_pendingCopsRequest = nullptr;
    // A request whose device has left gets no answer but is still ended below, so the queue runs
    // on.
    if (req != nullptr && !isGone(req) && !answeredLate(req, "onQueryNetworkOperator")) {
        if (ok) {
            sendNetworkOperator(req->channel, text);
        } else {
            answerWithError(req, error);
        }
    }
    // m_netOperInProg stays true between counted queries, so an AT+COPS? arriving meanwhile is
    // parked rather than starting its own.
    if (m_netOperCountRequests > 0) {
        --m_netOperCountRequests;
        queryNetworkOperator();
    } else {
        m_netOperInProg = false;
    }
    // Comes last because nextAtRequest can start the next handler directly, which should find the
    // query state settled.
    if (req != nullptr) {
        nextAtRequest(req);
    }
}

// Ends the whole chain: counted requeries are dropped rather than tried, and a parked request gets
// noConnection. The pointer is reset before answering, so the request cannot be answered twice.
void HfRouter::failNetworkOperatorQuery() {
    m_netOperInProg = false;
    m_netOperCountRequests = 0;
    if (m_pendingCopsRequest != nullptr) {
        ATRequest* req = m_pendingCopsRequest;
        m_pendingCopsRequest = nullptr;
        answerWithError(req, hf::CmeError::noConnection);
        nextAtRequest(req);
    }
}

// The text lives in the response record until the kit hands it back.
void HfRouter::sendNetworkOperator(HfgChannel* channel, const std::string& text) {
    Response* r = newResponse();
    // The text must be in place before oper takes its c_str(), as a later assignment could move
    // the buffer and leave the pointer dangling.
    r->text = text;
    r->oper = HfgNetworkOperator{0, 0, r->text.c_str()};
    const BtStatus s =
        finish(r, HFG_SendHfResults(channel, AT_NETWORK_OPERATOR, reinterpret_cast<uintptr_t>(&r->oper), 8,
                                    &r->results, true));
    OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SendNetworkOperatorRsp[%s]", "onQueryNetworkOperator",
                 index(channel), bt::btStatusToString(s));
}

// AT+CNUM -------------------------------------------------------------------------------------------

void HfRouter::runQuerySubscriberNumber(ATRequest* req) {
    const char* const fn = "onQuerySubscribedNumber";
    OSW_debugOut(1, "HfRouter::%s() ch[%u] querySubscriberNumber", fn, index(req->channel));
    Proxy gateway = proxy();
    if (!gateway) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no proxy", fn, index(req->channel));
        answerWithError(req, hf::CmeError::noConnection);
        nextAtRequest(req);
        return;
    }
    // As with the operator format, false leaves the request running and unanswered until the
    // earlier reply is in.
    if (!gatewayFree(req, gateway, "querySubscriberNumber")) {
        return;
    }
    const ProfileProxyService side = getProxyId(gateway);
    const uint64_t id = req->id;
    const unsigned ch = index(req->channel);
    gateway->querySubscriberNumber([this, req, id, ch, side, fn](const SubscriberResult& r,
                                                                 const ErrorCode& ec) {
        if (failed("querySubscriberNumber", ec, side, req, id)) {
            return;
        }
        const util::Status status = std::get<0>(r);
        const std::string& number = std::get<2>(r);
        // In privacy mode the number is left out of the trace; the answer to the device is not
        // affected.
        OSW_debugOut(1,
                     "HfRouter::%s() ch[%u][%s] "
                     "querySubscriberNumber[%s],cmeerr[%s],number[%s],service[%d],format[%s]",
                     fn, ch, toString(side), util::toString(status), hf::toString(std::get<1>(r)),
                     m_privacyMode ? "" : number.c_str(), std::get<3>(r), hf::toString(std::get<4>(r)));
        if (isCurrent(req, id)) {
            // Three outcomes follow: too late, with the error already sent; refused by the
            // gateway, with its error passed on; or the number itself. Each of them ends in
            // nextAtRequest.
            const bool late = answeredLate(req, fn, side);
            if (!late && status != util::Status::success) {
                answerWithError(req, std::get<1>(r));
            } else if (!late) {
                Response* response = newResponse();
                response->text = number;
                response->subscriber =
                    HfgSubscriberNum{response->text.c_str(), typeOfAddress(std::get<4>(r)), std::get<3>(r)};
                const BtStatus s =
                    finish(response, HFG_SendHfResults(req->channel, AT_SUBSCRIBER_NUM,
                                                       reinterpret_cast<uintptr_t>(&response->subscriber), 8,
                                                       &response->results, true));
                OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SendSubscriberNumberRsp[%s]", fn, ch,
                             bt::btStatusToString(s));
            }
            nextAtRequest(req);
        }
        // Runs even if the request has already ended, and after nextAtRequest, because the request
        // started there may have just registered to wait for this very method.
        resumeWaiting(side, "querySubscriberNumber");
    });
}

// AT+CSCS ---------------------------------------------------------------------------------------------

void HfRouter::sendCharacterSetError(ATRequest* req, hf::CmeError error) {
    // Sends the enum's own value, without toCmeCode. There is no isGone check as in
    // answerWithError: the callers run inside end, which has passed isCurrent.
    sendResult(req->channel, AT_ERROR, static_cast<uint8_t>(error), "runCharacterSet", "HFG_SendError");
}

void HfRouter::runCharacterSet(ATRequest* req, const char* what, const std::string& text) {
    const unsigned ch = index(req->channel);
    OSW_debugOut(1, "HfRouter::%s() ch[%u] %s", what, ch, what);
    Proxy gateway = callProxy();
    if (!gateway) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] no proxy answer error", what, ch);
        answerWithError(req, hf::CmeError::opNotAllowed);
        nextAtRequest(req);
        return;
    }
    // The set form is a prefix of the test form, so the test form has to be excluded.
    // AT+CSCS="GSM" is a set, AT+CSCS=? a test, and AT+CSCS? matches neither prefix and is treated
    // as a read.
    const bool set = text.compare(0, 8, "AT+CSCS=") == 0 && text.compare(0, 9, "AT+CSCS=?") != 0;
    const bool test = text.compare(0, 9, "AT+CSCS=?") == 0;
    // The name serves both gatewayFree and resumeWaiting, which compares it with the one noted; if
    // the two differed, a waiting request would not be resumed.
    const char* method = set ? "CSCSSet" : test ? "CSCSTest" : "CSCSRead";
    if (!gatewayFree(req, gateway, method)) {
        return;
    }
    const ProfileProxyService side = getProxyId(gateway);
    const uint64_t id = req->id;
    // Common end of the three forms: it answers if the request still runs and is in time, moves
    // the queue on, and then resumes a waiting request even when this one is already over.
    auto end = [this, req, id, side, what, method](const std::function<void()>& answer) {
        if (isCurrent(req, id)) {
            if (!answeredLate(req, what, side)) {
                answer();
            }
            nextAtRequest(req);
        }
        resumeWaiting(side, method);
    };
    if (set) {
        gateway->CSCSSet(text, [this, req, id, ch, side, what, end](const Cme& r, const ErrorCode& ec) {
            if (failed(what, ec, side, req, id)) {
                return;
            }
            OSW_debugOut(1, "HfRouter::%s() ch[%u][%s] CSCS Set[%s],cmeerr[%s]", what, ch, toString(side),
                         util::toString(r.first), hf::toString(r.second));
            post([this, req, r, end] {
                // Set whether or not the gateway accepted the new character set, so the next
                // AT+COPS? asks again, also during a call, instead of sending a name fetched
                // earlier.
                m_netOperRequery = true;
                end([this, req, r] {
                    if (r.first != util::Status::success) {
                        sendCharacterSetError(req, r.second);
                    } else {
                        answerWithOk(req);
                    }
                });
            });
        });
        return;
    }
    // Shared by test and read, whose replies have the same type; they differ here just in the
    // trace.
    auto done = [this, req, id, ch, side, what, test, end](const TextResult& r, const ErrorCode& ec) {
        if (failed(what, ec, side, req, id)) {
            return;
        }
        OSW_debugOut(1,
                     test ? "HfRouter::%s() ch[%u][%s] CSCS=?[%s],cmeerr[%s],oper[%s]"
                          : "HfRouter::%s() ch[%u][%s] CSCS?[%s],cmeerr[%s],oper[%s]",
                     what, ch, toString(side), util::toString(std::get<0>(r)), hf::toString(std::get<1>(r)),
                     std::get<2>(r).c_str());
        end([this, req, r] {
            if (std::get<0>(r) != util::Status::success) {
                sendCharacterSetError(req, std::get<1>(r));
                // Leaves the answer alone; end still moves the queue on.
                return;
            }
            Response* response = newResponse();
            // The gateway's text is sent to the device unchanged. It is copied into the response
            // record because the pointer handed to the kit must outlast this callback.
            response->text = std::get<2>(r);
            const BtStatus s =
                finish(response, HFG_SendHfResults(req->channel, AT_RAW,
                                                   reinterpret_cast<uintptr_t>(response->text.c_str()), 4,
                                                   &response->results, true));
            OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SendHfResults[%s]", "runCharacterSet",
                         index(req->channel), bt::btStatusToString(s));
        });
    };
    if (test) {
        gateway->CSCSTest(done);
    } else {
        gateway->CSCSRead(done);
    }
}
