#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarn::armi {

// A FIFO of bytes in one block. Bytes are added and taken in blocks; the storage stays
// when the queue empties, so a queue in steady use allocates only to grow.
class ByteQueue {
public:
    std::size_t size() const { return m_tail - m_head; }
    bool empty() const { return m_tail == m_head; }
    const uint8_t* data() const { return m_data.data() + m_head; }

    void append(const uint8_t* src, std::size_t n) {
        std::memcpy(tail(n), src, n);
        m_tail += n;
    }

    // Room for at least n more bytes at the end; commit() what was written there.
    uint8_t* tail(std::size_t n) {
        if (m_data.size() - m_tail < n) {
            makeRoom(n);
        }
        return m_data.data() + m_tail;
    }
    std::size_t room() const { return m_data.size() - m_tail; }
    void commit(std::size_t n) { m_tail += n; }

    void consume(std::size_t n) {
        m_head += n;
        if (m_head == m_tail) {
            clear();
        }
    }

    // Empties the queue; the storage stays unless it grew large.
    void clear() {
        m_head = m_tail = 0;
        if (m_data.size() > kKeptCapacity) {
            std::vector<uint8_t>().swap(m_data);
        }
    }

    void swap(ByteQueue& other) noexcept {
        m_data.swap(other.m_data);
        std::swap(m_head, other.m_head);
        std::swap(m_tail, other.m_tail);
    }

private:
    static constexpr std::size_t kKeptCapacity = 256 * 1024;

    void makeRoom(std::size_t n) {
        std::size_t used = size();
        if (m_head > 0) {
            std::memmove(m_data.data(), m_data.data() + m_head, used);
            m_head = 0;
            m_tail = used;
        }
        if (m_data.size() - m_tail < n) {
            m_data.resize(std::max(used + n, 2 * m_data.size()));
        }
    }

    std::vector<uint8_t> m_data;
    std::size_t m_head = 0;
    std::size_t m_tail = 0;
};

}  // namespace tarn::armi
