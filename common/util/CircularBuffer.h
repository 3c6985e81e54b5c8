#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace util {

// Byte buffer handed between threads; bytes that do not fit are dropped, never overwritten.
class CircularBuffer {
public:
    explicit CircularBuffer(std::size_t capacity);
    ~CircularBuffer();
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Stores min(length, free()) bytes; returns that count.
    std::size_t write(const void* data, std::size_t length);
    // Takes min(length, size()) bytes in write order; returns that count.
    std::size_t read(void* destination, std::size_t length);

    std::size_t size() const;
    std::size_t capacity() const;
    std::size_t free() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::size_t m_readPos = 0;
    std::size_t m_writePos = 0;
    std::size_t m_size = 0;
    const std::size_t m_capacity;
    std::unique_ptr<std::uint8_t[]> m_data;
};

}  // namespace util
