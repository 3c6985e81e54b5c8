/*
 * Turns the variant-coding record of a device into a collection of named integer and boolean
 * properties. load reads the record in one piece, check decides whether it can be used, and items
 * maps its data bytes to names; if any step before that fails, items builds the same names from
 * the built-in defaults, so the caller gets a full set either way.
 */
#include "config/src/VariantCoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "debug/OSW_debug.h"

namespace config {

namespace {

struct Item {
    const char* name;
    bool isInteger;
    int defaultValue;
};

// The order is part of the record format: entry i is read from data byte i, so
// dpdKeepAliveInterval at index 2 comes from record byte 10. Inserting or moving an entry shifts
// the ones after it.
const Item kItems[] = {
    {"wccProotcolUsage", false, 1},
    {"dpdKeepAliveFailedProbes", true, 10},
    {"dpdKeepAliveInterval", true, 1},
    {"dpdKeepAliveTime", true, 1},
    {"AutoConnectFeatureEnabled", false, 1},
    {"AutoConnectDefaultEnabled", false, 1},
    {"bthCharging", false, 1},
    {"fondTelefonie", false, 1},
    {"automaticPairing", false, 1},
    {"nad", false, 1},
    {"sapHfp", false, 1},
    {"sapReconnect", false, 1},
    {"btVoiceRecognition", false, 1},
    {"btVoiceRecognitionTpoSAP", false, 1},
    {"btVoiceRecognitionTpoSIM", false, 1},
};

constexpr size_t kDataOffset = 8;

uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool VariantCoding::check(const uint8_t* record, size_t size) {
    // The size is tested first, so the later reads stay inside the record.
    if (size < RecordSize || std::memcmp(record, "VCD", 3) != 0 || record[3] != RecordVersion ||
        u32(record + 4) != DataSize) {
        return false;
    }
    uint8_t sum = 0;
    for (size_t i = 0; i < DataSize; ++i) {
        sum ^= record[kDataOffset + i];
    }
    // The low byte is the XOR of all data bytes, including those no item uses. Data of 1, 10, 1, 1
    // and then zeros gives 0x0B, so the word must be 0x5643000B.
    const uint32_t expected = uint32_t(IntegrityTag) << 16 | sum;
    return u32(record + kDataOffset + DataSize) == expected;
}

ConfigCollection VariantCoding::items(const uint8_t* record) {
    ConfigCollection items;
    for (size_t i = 0; i < sizeof(kItems) / sizeof(kItems[0]); ++i) {
        // A record passed here must have gone through check, as its length is not tested again.
        const int value = record != nullptr ? record[kDataOffset + i] : kItems[i].defaultValue;
        if (kItems[i].isInteger) {
            items.add<int>(kItems[i].name) = value;
        } else {
            items.add<bool>(kItems[i].name) = value != 0;
        }
    }
    return items;
}

ConfigCollection VariantCoding::load(const std::string& devicePath) {
    uint8_t record[RecordSize];
    bool valid = false;
    // The device answers at once or not at all: a FIFO or a line in its place never holds the start
    // (the record is read with one pread, which such a file refuses).
    int fd = ::open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n;
        do {
            n = ::pread(fd, record, sizeof(record), 0);
        } while (n < 0 && errno == EINTR);
        // A short or unreadable record is no record.
        if (n == static_cast<ssize_t>(sizeof(record))) {
            valid = check(record, sizeof(record));
            if (!valid) {
                OSW_debugOut(0, "%s() memdump @ %p [%s], size: %u", "setupVariantCoding",
                             static_cast<void*>(record), "vcd", static_cast<unsigned>(RecordSize));
                OSW_debugMemDump(0, record, sizeof(record));
            }
        }
        ::close(fd);
    }
    if (valid) {
        OSW_debugOut(1, "%s() variant coding data initialized successfully!", "setupVariantCoding");
    } else {
        OSW_debugOut(0, "%s() can not load initial variant coding data, using hard coded values!",
                     "setupVariantCoding");
    }
    return items(valid ? record : nullptr);
}

}  // namespace config
