/*
 * Passes bytes from a producer to a reader through a ring of fixed capacity, with a staging vector
 * and a whole-object string behind it. What does not fit at once waits there until feed moves it
 * on, after reads have made room. Each method here takes the one mutex except feedLocked, which
 * expects its caller to hold it. The peak values survive a reset.
 */
#include "hu/src/RelayBuffer.h"

#include <algorithm>

void RelayBuffer::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ring.clear();
    m_staged.clear();
    m_object.clear();
    m_objectOffset = 0;
    m_completed = false;
}

bool RelayBuffer::put(const std::vector<uint8_t>& chunk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t written = 0;
    // With bytes already staged, the new chunk must queue behind them, or it would overtake older
    // data.
    if (m_staged.empty()) {
        written = m_ring.write(chunk.data(), chunk.size());
    }
    m_staged.insert(m_staged.end(), chunk.begin() + static_cast<long>(written), chunk.end());
    m_peakSize = std::max(m_peakSize, m_ring.size());
    m_peakStaged = std::max(m_peakStaged, m_staged.size());
    // With capacity 100 and 30 bytes free, a chunk of 130 puts 30 in the ring and stages 100,
    // which is accepted; a chunk of 131 would stage 101 and be refused.
    if (m_staged.size() <= m_ring.capacity()) {
        return true;
    }
    m_staged.clear();
    return false;
}

void RelayBuffer::setObject(std::string object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_object = std::move(object);
    m_objectOffset = 0;
    feedLocked();
}

void RelayBuffer::setCompleted(bool completed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_completed = completed;
}

bool RelayBuffer::completed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completed;
}

void RelayBuffer::feed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    feedLocked();
}

void RelayBuffer::feedLocked() {
    if (!m_staged.empty()) {
        const std::size_t n = m_ring.write(m_staged.data(), m_staged.size());
        m_staged.erase(m_staged.begin(), m_staged.begin() + static_cast<long>(n));
    }
    // The object waits until the staging is empty, which keeps the bytes in order.
    if (m_staged.empty() && m_objectOffset < m_object.size()) {
        m_objectOffset += m_ring.write(m_object.data() + m_objectOffset, m_object.size() - m_objectOffset);
    }
    m_peakSize = std::max(m_peakSize, m_ring.size());
}

std::size_t RelayBuffer::read(uint8_t* destination, std::size_t length, bool& more) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t n = m_ring.read(destination, length);
    // A read of 0 bytes can still report more, as long as the source has not completed.
    more = !(m_ring.size() == 0 && m_completed && m_staged.empty() && m_objectOffset >= m_object.size());
    return n;
}

std::size_t RelayBuffer::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.size();
}

std::size_t RelayBuffer::free() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.free();
}

std::size_t RelayBuffer::staged() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_staged.size();
}

std::size_t RelayBuffer::peakSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peakSize;
}

std::size_t RelayBuffer::peakStaged() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peakStaged;
}
