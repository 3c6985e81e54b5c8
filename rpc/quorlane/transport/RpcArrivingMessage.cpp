/*
 * Sizes the buffer of a message still arriving, charges its growth to a budget and records when
 * its last byte came. grow draws on the budget, release returns the sum, and the stored time is 0
 * while nothing arrives.
 */
#include "quorlane/transport/RpcArrivingMessage.h"

#include <algorithm>

#include "util/tarn_time.h"

namespace quorlane {
namespace transport {

bool RpcArrivingMessage::grow(RpcMessageBuffer& buffer, uint32_t bytes, uint32_t length) {
    const uint32_t room = buffer.capacity - RpcMessageBuffer::kHeaderRoom;
    if (bytes <= room) {
        return true;
    }
    // With room 16384, bytes 16385 and length 100000 this gives 32768, of which 16384 are charged.
    uint32_t grown = std::max(bytes, std::min(length, std::max(2 * room, kFreeBytes)));
    if (m_budget) {
        // Doubling stops at what the budget can ever give: a message that fits it alone is never
        // refused for the doubling.
        const uint64_t most = kFreeBytes + m_budget->ceiling();
        grown = static_cast<uint32_t>(std::max<uint64_t>(bytes, std::min<uint64_t>(grown, most)));
        const uint32_t charge = grown > kFreeBytes ? grown - kFreeBytes : 0;
        // m_charged is the message's total so far, so only the difference is taken.
        if (charge > m_charged) {
            const RpcFrameBudget::Refusal refusal = m_budget->take(charge - m_charged);
            if (refusal != RpcFrameBudget::Refusal::kNone) {
                m_refusal = refusal;
                return false;
            }
            m_charged = charge;
        }
    }
    buffer.reserve(grown + RpcMessageBuffer::kHeaderRoom);
    return true;
}

// Repeated calls are harmless, as the charge is cleared.
void RpcArrivingMessage::release() {
    if (m_charged > 0) {
        m_budget->give(m_charged);
        m_charged = 0;
    }
}

void RpcArrivingMessage::noteProgress(bool arriving) {
    if (!m_budget) {
        return;  // only a server watches its connections' messages
    }
    m_lastByteMs = arriving ? tarn_time_now_ms() : 0;
}

void RpcArrivingMessage::noteArriving(bool arriving) {
    if (!m_budget) {
        return;
    }
    if (!arriving) {
        m_lastByteMs = 0;
    } else if (m_lastByteMs.load() == 0) {
        m_lastByteMs = tarn_time_now_ms();
    }
}

}  // namespace transport
}  // namespace quorlane
