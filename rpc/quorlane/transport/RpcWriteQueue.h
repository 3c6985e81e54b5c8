#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "quorlane/exceptions/RpcException.h"
#include "quorlane/transport/RpcTransportTypes.h"

namespace quorlane {
namespace transport {

// The framed messages waiting to be written on one connection, with their byte count. The
// count is bounded so that a peer that stops reading cannot make the queue grow without limit.
class RpcWriteQueue {
public:
    // Bytes a connection may have waiting; beyond it the connection is closed.
    static constexpr uint64_t kMaxQueuedBytes = 4u * 1024u * 1024u;

    // True when a message of length bytes may join: the queue is empty (one message may be as
    // long as the framing allows) or stays within kMaxQueuedBytes with it.
    bool admits(uint32_t length) const { return m_elements.empty() || m_bytes + length <= kMaxQueuedBytes; }
    // What a transport throws when it closed its connection because the queue was full.
    static exceptions::RpcException fullError();

    void push_back(const RpcWriteQueueElement& element);
    // Takes the first element out.
    RpcWriteQueueElement pop_front();
    // Drops bytes written from the front; a partly written element keeps its rest.
    void consume(size_t bytes);
    void clear();
    bool empty() const { return m_elements.empty(); }
    uint64_t bytes() const { return m_bytes; }
    std::deque<RpcWriteQueueElement>::const_iterator begin() const { return m_elements.begin(); }
    std::deque<RpcWriteQueueElement>::const_iterator end() const { return m_elements.end(); }

private:
    std::deque<RpcWriteQueueElement> m_elements;
    uint64_t m_bytes = 0;
};

}  // namespace transport
}  // namespace quorlane
