/*
 * Queues outgoing frames and tracks how much of the front one has been written. An empty wire
 * marks a frame that has not begun; front() numbers and encodes it once, after which push() no
 * longer replaces it and a repeat sends the same bytes. The writer alternates front() and
 * advance(), and both need a queue that is not empty.
 */
#include "icc/src/RpmsgOutbox.h"

namespace icc {

bool RpmsgOutbox::push(const RpmsgHeader& header, const std::vector<uint8_t>& payload, Kind kind) {
    if (kind == Kind::Reply) {
        if (m_replies >= kReplyLimit) {
            return false;
        }
        ++m_replies;
    } else {
        for (Frame& queued : m_frames) {
            if (queued.kind == kind && queued.header.id == header.id && queued.wire.empty()) {
                // The newer message takes over the old one's place in the queue. No number is lost
                // by this, as a frame without wire bytes has not drawn one yet.
                queued.header = header;
                queued.payload = payload;
                return true;
            }
        }
    }
    m_frames.push_back(Frame{header, payload, kind, {}, 0});
    return true;
}

const std::vector<uint8_t>& RpmsgOutbox::front(uint16_t& nextSeq, size_t& offset) {
    Frame& frame = m_frames.front();
    if (frame.wire.empty()) {
        frame.header.seq = nextSeq++;
        frame.wire = encodeFrame(frame.header, frame.payload);
        frame.payload.clear();
    }
    offset = frame.written;
    return frame.wire;
}

void RpmsgOutbox::advance(size_t n) {
    Frame& frame = m_frames.front();
    frame.written += n;
    if (frame.written >= frame.wire.size()) {
        if (frame.kind == Kind::Reply) {
            --m_replies;
        }
        m_frames.pop_front();
    }
}

void RpmsgOutbox::restartFront() {
    if (!m_frames.empty()) {
        m_frames.front().written = 0;
    }
}

}  // namespace icc
