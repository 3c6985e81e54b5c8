/*
 * Computes CRC-32 one byte at a time through a 256-entry table worked out at compile time. The
 * entry points share one loop that works on the raw register, and they apply the start rule and
 * the final inversion around it. Two of them read a copy of the table filled on first use, the
 * continuing one reads the constant table directly.
 */
#include "util/Crc32.h"

#include <array>
#include <mutex>

namespace util {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

// Entry i is the register after the eight bits of i are shifted out, lowest first. For i = 128
// only the last shift drops a 1, so the entry is the polynomial itself.
constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t entry = i;
        for (int bit = 0; bit < 8; ++bit) {
            entry = (entry & 1u) != 0 ? (entry >> 1) ^ kPolynomial : entry >> 1;
        }
        table[i] = entry;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kConstTable = makeTable();

std::uint32_t run(const std::uint32_t* table, const std::uint8_t* bytes, std::size_t length,
                  std::uint32_t reg) {
    for (std::size_t i = 0; i < length; ++i) {
        reg = table[(bytes[i] ^ reg) & 0xFFu] ^ (reg >> 8);
    }
    return reg;
}

std::once_flag s_tableOnce;

}  // namespace

std::uint32_t Crc32::m_table[256];
std::atomic<bool> Crc32::m_isTableCreated{false};

void Crc32::createTable() {
    std::call_once(s_tableOnce, [] {
        for (std::size_t i = 0; i < kConstTable.size(); ++i) {
            m_table[i] = kConstTable[i];
        }
        // Set after the entries, so a thread that reads true also sees a complete table.
        m_isTableCreated = true;
    });
}

std::uint32_t Crc32::calculate(const void* data, std::size_t length) {
    return calculateExt(data, length, 0xFFFFFFFFu);
}

std::uint32_t Crc32::calculateExt(const void* data, std::size_t length, std::uint32_t start) {
    if (!m_isTableCreated) {
        createTable();
    }
    if (data == nullptr) {
        // Null counts as no data, which makes the result ~start.
        length = 0;
    }
    return ~run(m_table, static_cast<const std::uint8_t*>(data), length, start);
}

std::uint32_t Crc32::calculateRhpExt(const std::uint8_t* data, std::size_t length,
                                     std::uint32_t previousCrc) {
    if (length == 0 || data == nullptr) {
        return previousCrc;
    }
    // A finished CRC is the inverted register, so inverting it again resumes where the previous
    // part stopped; 0 gives the all-ones start.
    return ~run(kConstTable.data(), data, length, ~previousCrc);
}

}  // namespace util
