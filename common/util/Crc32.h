#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace util {

// Reflected CRC-32 of polynomial 0xEDB88320.
class Crc32 {
public:
    static void createTable();

    // Standard CRC-32 (IEEE 802.3): calculateExt with start 0xFFFFFFFF.
    static std::uint32_t calculate(const void* data, std::size_t length);
    // Register starts at `start` itself (not inverted); the result is inverted.
    static std::uint32_t calculateExt(const void* data, std::size_t length, std::uint32_t start);
    // Continues a standard CRC-32 over a further part of the data.
    static std::uint32_t calculateRhpExt(const std::uint8_t* data, std::size_t length,
                                         std::uint32_t previousCrc);

private:
    static std::uint32_t m_table[256];
    static std::atomic<bool> m_isTableCreated;
};

}  // namespace util
