#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn::armi {

// A fixed byte buffer with a fill position (end of data) and a read position
// (start of unread data); both return to the start when it empties.
template <std::size_t N>
class FixedBuffer {
public:
    static constexpr std::size_t capacity() { return N; }
    std::size_t free() const { return N - m_fill; }
    std::size_t unread() const { return m_fill - m_pos; }
    bool empty() const { return m_fill == m_pos; }

    uint8_t* fillPtr() { return m_data.data() + m_fill; }
    const uint8_t* readPtr() const { return m_data.data() + m_pos; }

    void commit(std::size_t n) { m_fill += n; }
    void consume(std::size_t n) {
        m_pos += n;
        if (m_pos == m_fill) {
            reset();
        }
    }
    void append(const uint8_t* src, std::size_t n) {
        std::memcpy(fillPtr(), src, n);
        commit(n);
    }
    void reset() { m_fill = m_pos = 0; }

private:
    std::array<uint8_t, N> m_data{};
    std::size_t m_fill = 0;
    std::size_t m_pos = 0;
};

}  // namespace tarn::armi
