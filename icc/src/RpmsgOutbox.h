// The frames waiting for the vehicle link, in order, each numbered (seq) when its first byte is
// about to leave. Bounded: a state message replaces its predecessor of the same id that has not
// begun to leave, so that each id waits at most twice (once leaving, once next); reset requests
// and the shutdown confirmation are always taken; answers beyond their bound are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "icc/src/RpmsgFrame.h"

namespace icc {

class RpmsgOutbox {
public:
    enum class Kind {
        Reply,  // an answer to a request: refused when kReplyLimit answers wait
        State,  // carries the unit's whole state of its kind: the newest replaces an unsent one
        Vital,  // reset request, shutdown confirmation: as State
    };
    static constexpr size_t kReplyLimit = 64;

    // False when an answer was refused. The header's seq is set later.
    bool push(const RpmsgHeader& header, const std::vector<uint8_t>& payload, Kind kind);
    bool empty() const { return m_frames.empty(); }
    size_t size() const { return m_frames.size(); }

    // The bytes of the front frame still to write; a frame that has not begun takes its seq
    // from nextSeq, which then counts on.
    const std::vector<uint8_t>& front(uint16_t& nextSeq, size_t& offset);
    // n bytes of the front frame have left; a complete frame leaves the queue.
    void advance(size_t n);
    // The bytes of the front frame that left went to a device that is gone: it goes again whole,
    // with the number it has.
    void restartFront();

private:
    struct Frame {
        RpmsgHeader header;
        std::vector<uint8_t> payload;
        Kind kind;
        std::vector<uint8_t> wire;  // encoded once numbered
        size_t written = 0;
    };

    std::deque<Frame> m_frames;
    size_t m_replies = 0;
};

}  // namespace icc
