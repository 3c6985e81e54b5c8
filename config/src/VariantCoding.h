#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/src/ConfigCollection.h"

namespace config {

// The vehicle's variant-coding record: 36 bytes, little-endian.
struct VariantCoding {
    static constexpr size_t RecordSize = 36;
    static constexpr size_t DataSize = 24;
    static constexpr uint8_t RecordVersion = 1;
    // Bits 16 to 31 of the integrity word, shared with the producer of the record.
    static constexpr uint16_t IntegrityTag = 0x5643;
    static constexpr const char* DevicePath = "/dev/tarn/variant-coding";

    // True when the record (size bytes) has the right magic, version, length and integrity word.
    static bool check(const uint8_t* record, size_t size);
    // The fifteen items from a checked record's data, or the defaults when record is nullptr.
    static ConfigCollection items(const uint8_t* record);
    // Reads the record from the device (a system path) and builds the items; logs as
    // setupVariantCoding does.
    static ConfigCollection load(const std::string& devicePath);
};

}  // namespace config
