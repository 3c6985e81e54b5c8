/*
 * Pairs the call on the wire with one replaceable waiter. await stores the waiter and tells the
 * caller whether to send; the completion made by answer leads to answered, which frees the wire
 * and hands the result over. Neither the bound nor forget frees the wire, so no second call is
 * sent before the first is answered.
 */
#include "hu/src/LinkCall.h"

#include <utility>

#include "debug/OSW_debug.h"
#include "util/RequestScope.h"
#include "util/tarn_time.h"

LinkCall::LinkCall(asio::io_service& io, std::string name) : m_name(std::move(name)), m_bound(io) {}

bool LinkCall::await(Done done, const std::string& target) {
    m_waiter = std::move(done);
    m_waiterTarget = target;
    if (!m_onWire) {
        return true;
    }
    OSW_debugOut(1, "%s: the call on the wire answers this one", m_name.c_str());
    const auto bound = static_cast<uint64_t>(util::RequestScope::kSettleBound.count());
    // Runs just for a request that waits on an earlier call. When it ends, the late answer finds
    // no waiter.
    m_bound.start(tarn_time_scaled_ms(bound), [this] {
        OSW_debugOut(1, "%s: no answer within the bound - failed", m_name.c_str());
        Done waiter = std::move(m_waiter);
        m_waiter = nullptr;
        waiter(util::Status::timeout, tarn::armi::ErrorCode());
    });
    return false;
}

LinkCall::Done LinkCall::answer(Unclaimed unclaimed) {
    m_onWire = true;
    // Fixes the target at sending time, so await must come before answer.
    m_target = m_waiterTarget;
    return
        [this, unclaimed = std::move(unclaimed)](
            const util::Status& status, const tarn::armi::ErrorCode& ec) { answered(status, ec, unclaimed); };
}

void LinkCall::forget() {
    m_waiter = nullptr;
    m_bound.cancel();
}

void LinkCall::answered(const util::Status& status, const tarn::armi::ErrorCode& ec,
                        const Unclaimed& unclaimed) {
    m_onWire = false;
    m_bound.cancel();
    // Moved out first, with the wire already free, so the waiter may call await again from inside
    // its own call.
    Done waiter = std::move(m_waiter);
    m_waiter = nullptr;
    if (!waiter) {
        OSW_debugOut(1, "%s: answer[%s] for nobody - dropped", m_name.c_str(), util::toString(status));
        if (ec) {
            unclaimed(ec);
        }
        return;
    }
    // Sent for A while B waits: success for A says nothing about B, so B gets failed. A transport
    // error is passed on unchanged, as it holds for both.
    if (!ec && m_waiterTarget != m_target) {
        OSW_debugOut(1, "%s: answer for another target - failed", m_name.c_str());
        waiter(util::Status::failed, ec);
        return;
    }
    waiter(status, ec);
}
