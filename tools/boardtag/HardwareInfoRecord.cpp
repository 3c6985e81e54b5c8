/*
 * Checks a record's integrity and decodes its fields. The multi-byte reads are built from u8, so a
 * read past the end yields zero bytes instead of leaving the array, and integers are
 * little-endian. The check runs over the raw bytes with a table-driven CRC.
 */
#include "tools/boardtag/HardwareInfoRecord.h"

namespace boardtag {

namespace {

std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Example: 0x80 shifts down to 1 in seven steps, and the eighth gives 0xEDB88320.
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

}  // namespace

// No inversion happens here: the caller picks the start value and complements the result, so a
// returned register can continue over further data.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t length) {
    static const std::array<uint32_t, 256> table = makeTable();
    for (size_t i = 0; i < length; ++i) {
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

bool HardwareInfoRecord::valid() const {
    return u32(kCheckedSize) == ~crc32Update(0, m_bytes.data(), kCheckedSize);
}

uint8_t HardwareInfoRecord::u8(size_t offset) const {
    return offset < kRecordSize ? m_bytes[offset] : 0;
}

uint16_t HardwareInfoRecord::u16(size_t offset) const {
    return static_cast<uint16_t>(u8(offset) | (u8(offset + 1) << 8));
}

uint32_t HardwareInfoRecord::u32(size_t offset) const {
    return static_cast<uint32_t>(u16(offset)) | (static_cast<uint32_t>(u16(offset + 2)) << 16);
}

std::string HardwareInfoRecord::text(size_t offset, size_t width) const {
    std::string out;
    for (size_t i = 0; i < width && offset + i < kRecordSize && m_bytes[offset + i] != 0; ++i) {
        out += static_cast<char>(m_bytes[offset + i]);
    }
    return out;
}

}  // namespace boardtag
