#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "quorlane/transport/RpcFrameBudget.h"
#include "quorlane/transport/RpcMessageBuffer.h"

namespace quorlane {
namespace transport {

// A connection's message still arriving as its server bounds it: the message's buffer grows as
// its bytes come, never to an announced length before they came; the first kFreeBytes of it are
// held without the frame budget, the rest is drawn from it; and the time of the message's last
// byte is kept for the rule on stalled messages. Serves the stream and WebSocket transports.
// Grown, released and noted under the transport's receive lock; refusal() and lastByteMs() may
// be read from any thread.
class RpcArrivingMessage {
public:
    // The first bytes of each message, held without the frame budget.
    static constexpr uint32_t kFreeBytes = 16384;

    RpcArrivingMessage() = default;
    RpcArrivingMessage(const RpcArrivingMessage&) = delete;
    RpcArrivingMessage& operator=(const RpcArrivingMessage&) = delete;
    ~RpcArrivingMessage() { release(); }

    // Server side, before reception starts: the budget that messages draw on (without one only
    // the framing's limit applies, and no time is kept).
    void setBudget(const std::shared_ptr<RpcFrameBudget>& budget) { m_budget = budget; }
    // Makes room in buffer for `bytes` body bytes of a message of at most `length` bytes (bytes <=
    // length): the body room at least doubles, to kFreeBytes at least and to length and what the
    // budget can ever give (beyond kFreeBytes) at most. False when the budget refuses: the buffer
    // is unchanged and refusal() says why.
    bool grow(RpcMessageBuffer& buffer, uint32_t bytes, uint32_t length);
    // Gives back what the message drew on the budget: it is complete, or dropped.
    void release();
    // After a receive that brought message bytes: whether a message is still arriving, its last
    // byte now.
    void noteProgress(bool arriving);
    // After a receive of bytes that carry no message data (frame headers, control frames): a
    // message that begins arriving starts its clock, one arriving already keeps it.
    void noteArriving(bool arriving);

    // Why a message could not grow; kNone while none was refused.
    RpcFrameBudget::Refusal refusal() const { return m_refusal.load(); }
    // When the last byte of a message still arriving came, in ms on the time seam's clock; 0 while
    // no message is arriving.
    uint64_t lastByteMs() const { return m_lastByteMs.load(); }

private:
    std::shared_ptr<RpcFrameBudget> m_budget;
    uint32_t m_charged = 0;
    std::atomic<RpcFrameBudget::Refusal> m_refusal{RpcFrameBudget::Refusal::kNone};
    std::atomic<uint64_t> m_lastByteMs{0};
};

}  // namespace transport
}  // namespace quorlane
