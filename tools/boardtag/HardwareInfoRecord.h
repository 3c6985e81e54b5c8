#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace boardtag {

constexpr size_t kRecordSize = 4096;
constexpr size_t kCheckedSize = 4092;  // the check value covers bytes 0..4091

using RecordBytes = std::array<uint8_t, kRecordSize>;

// Reflected CRC-32 (polynomial 0xEDB88320) register update, byte-wise table.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t length);

// Bounded view of a hardware-information record: no read leaves the 4096 bytes.
class HardwareInfoRecord {
public:
    explicit HardwareInfoRecord(const RecordBytes& bytes) : m_bytes(bytes) {}

    // The stored check value equals the complemented CRC (register started at 0).
    bool valid() const;

    uint32_t u32(size_t offset) const;
    uint16_t u16(size_t offset) const;
    uint8_t u8(size_t offset) const;
    // Text field: up to the first zero byte, at most `width` bytes.
    std::string text(size_t offset, size_t width) const;

private:
    const RecordBytes& m_bytes;
};

}  // namespace boardtag
