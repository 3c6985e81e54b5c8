/*
 * Keeps a first-in, first-out list of outgoing messages and adjusts the byte total with each
 * change, so m_bytes stays equal to the sum of the queued lengths.
 */
#include "quorlane/transport/RpcWriteQueue.h"

namespace quorlane {
namespace transport {

exceptions::RpcException RpcWriteQueue::fullError() {
    return exceptions::RpcException(exceptions::RpcErrorCode::E_TRANSPORT_CLOSED,
                                    "write queue full: the peer does not read");
}

void RpcWriteQueue::push_back(const RpcWriteQueueElement& element) {
    m_elements.push_back(element);
    m_bytes += element.length;
}

// The queue must not be empty, as front() on an empty deque is undefined.
RpcWriteQueueElement RpcWriteQueue::pop_front() {
    RpcWriteQueueElement element = m_elements.front();
    m_elements.pop_front();
    m_bytes -= element.length;
    return element;
}

void RpcWriteQueue::consume(size_t bytes) {
    while (bytes > 0 && !m_elements.empty()) {
        RpcWriteQueueElement& front = m_elements.front();
        // With elements of 10 and 20 bytes, consume(15) removes the first, moves the second's data
        // on by 5 and leaves it 15, and m_bytes falls from 30 to 15.
        if (bytes >= front.length) {
            bytes -= front.length;
            m_bytes -= front.length;
            m_elements.pop_front();
        } else {
            front.data += bytes;
            front.length -= static_cast<uint32_t>(bytes);
            m_bytes -= bytes;
            bytes = 0;
        }
    }
}

void RpcWriteQueue::clear() {
    m_elements.clear();
    m_bytes = 0;
}

}  // namespace transport
}  // namespace quorlane
