// Hands-free router: the AT request queue. One request runs at a time, in the order the head
// unit and the handset sent their commands; the running one has a deadline.
#include <algorithm>
#include <cmath>

#include "debug/OSW_debug.h"
#include "hu/src/HfRouter.h"
#include "tarn/armi/CallQueueFull.h"

bool HfRouter::addAtRequest(HfgChannel& channel, std::chrono::milliseconds timeout,
                            const std::function<void(ATRequest*)>& handler) {
    std::size_t held;
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(m_atRequestMutex);
        held = m_atRequestQueue.size() + m_atRequestCurrent.size();
        if (held < kAtQueueLimit) {
            m_atRequestQueue.push_back(ATRequest{&channel, util::Clock::now(), timeout, handler,
                                                 ++m_atRequestIds, instanceOf(&channel).link});
            waiting = m_atRequestQueue.size();
        }
    }
    if (held >= kAtQueueLimit) {
        OSW_ERROR("Too many buffered AT requests");
        return false;
    }
    if (held == 0) {
        post([this] { runAtQueue(); });
        return true;
    }
    if (held > kAtQueueWarning) {
        OSW_debugOut(1, "%s() Many buffered AT requests: [%d]", __func__, static_cast<int>(waiting));
    }
    OSW_debugOut(1, "HfRouter::%s() previous command active", __func__);
    return true;
}

std::size_t HfRouter::heldAtRequests() {
    std::lock_guard<std::mutex> lock(m_atRequestMutex);
    return m_atRequestQueue.size() + m_atRequestCurrent.size();
}

// Starts the request that has just become the running one; one whose device has left the
// channel ends unanswered instead.
void HfRouter::startAtRequest(ATRequest* req) {
    if (isGone(req)) {
        OSW_debugOut(1, "HfRouter::%s() ch[%u] device gone - not started", __func__, index(req->channel));
        nextAtRequest(req);
        return;
    }
    const uint64_t id = req->id;
    const auto seconds = static_cast<int>(std::ceil(static_cast<double>(req->timeout.count()) / 1000.0));
    m_atDeadline.start(seconds, [this, id](bool expired) {
        if (expired) {
            onAtDeadline(id);
        }
    });
    runAtHandler(req);
}

// A gateway call refused for its full call queue ends the request with an error, as a full
// request queue does, and the queue runs on.
void HfRouter::runAtHandler(ATRequest* req) {
    HfgChannel* channel = req->channel;
    const uint64_t id = req->id;
    tarn::armi::refuseWhenBusy([req] { req->handler(req); },
                               [this, req, channel, id] {
                                   OSW_debugOut(1, "HfRouter::%s() ch[%u] gateway busy - AT command refused",
                                                "runAtHandler", index(channel));
                                   if (isCurrent(req, id)) {
                                       answerWithError(req, hf::CmeError::unknown);
                                       nextAtRequest(req);
                                   }
                               });
}

void HfRouter::runAtQueue() {
    ATRequest* req;
    {
        std::lock_guard<std::mutex> lock(m_atRequestMutex);
        if (m_atRequestQueue.empty() || !m_atRequestCurrent.empty()) {
            return;
        }
        m_atRequestCurrent.push_back(std::move(m_atRequestQueue.front()));
        m_atRequestQueue.pop_front();
        req = &m_atRequestCurrent.front();
        req->start = util::Clock::now();
    }
    startAtRequest(req);
}

void HfRouter::nextAtRequest(ATRequest* req) {
    ATRequest* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_atRequestMutex);
        if (!m_atRequestCurrent.empty()) {
            OSW_ASSERT(req == &m_atRequestCurrent.front());
            m_atRequestCurrent.pop_front();
        } else {
            OSW_ASSERT(req == nullptr);
        }
        if (!m_atRequestQueue.empty()) {
            m_atRequestCurrent.push_back(std::move(m_atRequestQueue.front()));
            m_atRequestQueue.pop_front();
            next = &m_atRequestCurrent.front();
            next->start = util::Clock::now();
        }
    }
    m_waiting = Waiting{};
    if (req == m_pendingClccRequest) {
        m_pendingClccRequest = nullptr;
    }
    if (req == m_pendingCopsRequest) {
        m_pendingCopsRequest = nullptr;
    }
    if (next == nullptr) {
        m_atDeadline.stop();
        return;
    }
    OSW_debugOut(1, "HfRouter::%s() next from queue", __func__);
    startAtRequest(next);
}

// The gateways are gone: no waiting command reaches a gateway any more, and each still gets its
// one final result in its turn, after the running one's.
void HfRouter::clearAtRequests() {
    std::lock_guard<std::mutex> lock(m_atRequestMutex);
    for (ATRequest& req : m_atRequestQueue) {
        req.handler = [this](ATRequest* r) {
            answerWithError(r, hf::CmeError::noConnection);
            nextAtRequest(r);
        };
    }
}

bool HfRouter::isCurrent(const ATRequest* req, uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(m_atRequestMutex);
        if (m_atRequestCurrent.empty() || &m_atRequestCurrent.front() != req || req->id != id) {
            return false;
        }
    }
    return !isGone(req);
}

bool HfRouter::isLate(const ATRequest* req) const {
    return util::Clock::now() > req->start + std::chrono::duration_cast<util::Clock::duration>(req->timeout);
}

bool HfRouter::answeredLate(ATRequest* req, const char* function, const char* label) {
    if (!isLate(req)) {
        return false;
    }
    OSW_debugOut(1, "HfRouter::%s() ch[%u]%sAT command timeout", function, index(req->channel), label);
    answerWithError(req, hf::CmeError::unknown);
    return true;
}

bool HfRouter::answeredLate(ATRequest* req, const char* function, ProfileProxyService side) {
    return answeredLate(req, function, side == nad ? "[nad] " : "[ph] ");
}

bool HfRouter::isGone(const ATRequest* req) {
    return req->link != instanceOf(req->channel).link;
}

// The running request's gateway did not answer in time: the device learns it with an error, and
// a late answer finds the request ended.
void HfRouter::onAtDeadline(uint64_t id) {
    ATRequest* req;
    {
        std::lock_guard<std::mutex> lock(m_atRequestMutex);
        if (m_atRequestCurrent.empty() || m_atRequestCurrent.front().id != id) {
            return;
        }
        req = &m_atRequestCurrent.front();
    }
    OSW_debugOut(1, "HfRouter::%s() ch[%u]AT command timeout", __func__, index(req->channel));
    answerWithError(req, hf::CmeError::unknown);
    nextAtRequest(req);
}

// Stack thread, when the channel's service link went down (its link count already moved on):
// nothing the device queued reaches a gateway or another device on the channel.
void HfRouter::dropAtRequests(HfgChannel* channel) {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_atRequestMutex);
        const auto gone = std::remove_if(m_atRequestQueue.begin(), m_atRequestQueue.end(),
                                         [channel](const ATRequest& r) { return r.channel == channel; });
        dropped = static_cast<std::size_t>(m_atRequestQueue.end() - gone);
        m_atRequestQueue.erase(gone, m_atRequestQueue.end());
    }
    OSW_debugOut(1, "HfRouter::%s() ch[%u] dropped[%u]", __func__, index(channel),
                 static_cast<unsigned>(dropped));
    post([this] { endGoneRequest(); });
}

void HfRouter::endGoneRequest() {
    ATRequest* req = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_atRequestMutex);
        if (!m_atRequestCurrent.empty()) {
            req = &m_atRequestCurrent.front();
        }
    }
    if (req == nullptr || !isGone(req)) {
        return;
    }
    OSW_debugOut(1, "HfRouter::%s() ch[%u] device gone - ended without answer", __func__,
                 index(req->channel));
    nextAtRequest(req);
}

// False when the method still waits for an earlier reply: the request then runs its handler
// again once that reply is in.
bool HfRouter::gatewayFree(ATRequest* req, const Proxy& gateway, const char* method) {
    if (!gateway->isCallClosurePending(method)) {
        return true;
    }
    OSW_debugOut(1, "HfRouter::%s() ch[%u] %s still pending - wait", __func__, index(req->channel), method);
    m_waiting = Waiting{req->id, getProxyId(gateway), method};
    return false;
}

void HfRouter::resumeWaiting(ProfileProxyService side, const char* method) {
    if (m_waiting.id == 0 || m_waiting.side != side || m_waiting.method != method) {
        return;
    }
    resume(m_waiting.id);
}

// The waiting request runs its handler again, if it still runs.
void HfRouter::resume(uint64_t id) {
    m_waiting = Waiting{};
    post([this, id] {
        ATRequest* req;
        {
            std::lock_guard<std::mutex> lock(m_atRequestMutex);
            if (m_atRequestCurrent.empty() || m_atRequestCurrent.front().id != id) {
                return;
            }
            req = &m_atRequestCurrent.front();
        }
        runAtHandler(req);
    });
}

// Answers -------------------------------------------------------------------------------------

void HfRouter::answerWithOk(HfgChannel* channel) {
    sendResult(channel, AT_OK, 0, __func__, "HFG_SendOK");
}

void HfRouter::answerWithError(HfgChannel* channel, hf::CmeError error) {
    sendResult(channel, AT_ERROR, toCmeCode(error), __func__, "HFG_SendError");
}

void HfRouter::answerWithOk(ATRequest* req) {
    if (!isGone(req)) {
        answerWithOk(req->channel);
    }
}

void HfRouter::answerWithError(ATRequest* req, hf::CmeError error) {
    if (!isGone(req)) {
        answerWithError(req->channel, error);
    }
}

void HfRouter::answerWithOkOrError(bool ok, ATRequest* req, hf::CmeError error) {
    if (isGone(req)) {
        return;
    }
    if (ok) {
        answerWithOk(req->channel);
        return;
    }
    Response* r = newResponse();
    const BtStatus s =
        finish(r, HFG_SendHfResults(req->channel, AT_ERROR, toCmeCode(error), 0, &r->results, false));
    OSW_debugOut(1, "HfRouter::%s() ch[%u] HFG_SendError[%s] error[%s]", __func__, index(req->channel),
                 bt::btStatusToString(s), hf::toString(error));
}

void HfRouter::responseCallListWithError(hf::CmeError error) {
    if (m_pendingClccRequest == nullptr) {
        return;
    }
    if (isHeadset(m_pendingClccRequest->channel)) {
        OSW_debugOut(1, "HfRouter::%s() fake OK to BTH", __func__);
        answerWithOk(m_pendingClccRequest);
    } else {
        answerWithError(m_pendingClccRequest, error);
    }
}

// After the gateway links went down: the requests that wait for a call list or an operator
// query get their answer and end, so that the queue runs on.
void HfRouter::endPendingAfterDisconnection() {
    if (m_pendingClccRequest != nullptr) {
        responseCallListWithError(hf::CmeError::noConnection);
        nextAtRequest(m_pendingClccRequest);
    }
    if (m_pendingCopsRequest != nullptr) {
        answerWithError(m_pendingCopsRequest, hf::CmeError::noConnection);
        nextAtRequest(m_pendingCopsRequest);
    }
    m_callListTimer.stop();
}

void HfRouter::queueCommand(HfgChannel* channel, std::chrono::milliseconds timeout,
                            const std::function<void(ATRequest*)>& handler) {
    if (addAtRequest(*channel, timeout, handler)) {
        return;
    }
    const uint32_t link = instanceOf(channel).link;
    post([this, channel, link] {
        OSW_debugOut(1, "HfRouter::%s() AT command not possible to execute", "queueCommand");
        if (instanceOf(channel).link == link) {
            answerWithError(channel, hf::CmeError::unknown);
        }
    });
}
