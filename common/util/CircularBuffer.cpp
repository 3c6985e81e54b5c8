/*
 * Keeps a bounded byte queue in a ring of fixed size. Writing and reading each take the mutex,
 * clamp the request to the free or stored bytes, copy in up to two pieces around the end of the
 * storage and advance their own position. The fill level is tracked apart from the positions,
 * since equal positions can mean an empty buffer or a full one.
 */
#include "util/CircularBuffer.h"

#include <algorithm>
#include <cstring>

namespace util {

CircularBuffer::CircularBuffer(std::size_t capacity)
    : m_capacity(capacity), m_data(std::make_unique<std::uint8_t[]>(capacity)) {}

CircularBuffer::~CircularBuffer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data.reset();
}

std::size_t CircularBuffer::write(const void* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (data == nullptr) {
        return 0;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t count = std::min(length, m_capacity - m_size);
    std::size_t first = std::min(count, m_capacity - m_writePos);
    std::memcpy(m_data.get() + m_writePos, bytes, first);
    // What does not fit before the end continues at offset 0: with capacity 8, position 6 and
    // count 7, two bytes go to 6..7 and five to 0..4.
    std::memcpy(m_data.get(), bytes + first, count - first);
    // The lower bound of 1 avoids a modulus of zero when the capacity is 0.
    m_writePos = (m_writePos + count) % std::max<std::size_t>(m_capacity, 1);
    m_size += count;
    return count;
}

std::size_t CircularBuffer::read(void* destination, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (destination == nullptr) {
        return 0;
    }
    auto* bytes = static_cast<std::uint8_t*>(destination);
    std::size_t count = std::min(length, m_size);
    std::size_t first = std::min(count, m_capacity - m_readPos);
    std::memcpy(bytes, m_data.get() + m_readPos, first);
    std::memcpy(bytes + first, m_data.get(), count - first);
    m_readPos = (m_readPos + count) % std::max<std::size_t>(m_capacity, 1);
    m_size -= count;
    return count;
}

std::size_t CircularBuffer::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_size;
}

std::size_t CircularBuffer::capacity() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity;
}

std::size_t CircularBuffer::free() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity - m_size;
}

void CircularBuffer::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old bytes stay in the storage; with a size of 0 they can no longer be read.
    m_readPos = 0;
    m_writePos = 0;
    m_size = 0;
}

}  // namespace util
