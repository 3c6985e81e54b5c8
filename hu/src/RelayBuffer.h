// The buffer between a gateway side, which delivers an object in chunks on the event loop, and
// the kit, which reads it packet by packet on its stack thread. A chunk larger than the free room
// is staged whole and goes in as the kit drains; a whole object known in advance streams in the
// same way. The kit's "more" answer reads the fill and the end of the object under one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/CircularBuffer.h"

class RelayBuffer {
public:
    explicit RelayBuffer(std::size_t capacity) : m_ring(capacity) {}

    // Empties the ring, the staging and the object; the source has not ended.
    void reset();
    // Event loop: a chunk of the source. False when the staging would outgrow the capacity: the
    // chunk is then dropped with everything staged, and the object cannot be delivered whole.
    bool put(const std::vector<uint8_t>& chunk);
    // Event loop: the whole object, streamed in as the kit drains.
    void setObject(std::string object);
    void setCompleted(bool completed);
    bool completed() const;
    // Event loop: staged bytes and the rest of the object into the ring, as far as it has room.
    void feed();
    // Stack thread: at most `length` bytes; `more` is false once everything has been read.
    std::size_t read(uint8_t* destination, std::size_t length, bool& more);

    std::size_t size() const;
    std::size_t free() const;
    std::size_t staged() const;
    std::size_t capacity() const { return m_ring.capacity(); }
    std::size_t peakSize() const;
    std::size_t peakStaged() const;

private:
    void feedLocked();

    mutable std::mutex m_mutex;
    util::CircularBuffer m_ring;
    std::vector<uint8_t> m_staged;
    std::string m_object;
    std::size_t m_objectOffset = 0;
    bool m_completed = false;
    std::size_t m_peakSize = 0;
    std::size_t m_peakStaged = 0;
};
