/*
 * Keeps stored device records as raw bytes: the stack's record is copied whole to and from the
 * buffer, and the head-unit record puts its type in one byte behind it, at offset 76.
 */
#include "bt/DbDevice.h"

#include <cstring>

#include "bt/BtAddress.h"
#include "debug/OSW_debug.h"

// The structure goes into the file byte for byte, so a change of its size would shift each record
// after the first.
static_assert(sizeof(BtDeviceRecord) == 76, "stack device record is 76 bytes");
static_assert(sizeof(BtDevAddr) == 7, "lookup key is 7 bytes");

namespace bt {

DbDevice::DbDevice() {
    // Zeroed so that a partly filled record holds no stray bytes.
    std::memset(&m_record, 0, sizeof m_record);
}

void DbDevice::serialize(uint8_t*) const {
    OSW_ASSERT(0 == ("serialize method not overridden"));
}

void DbDevice::deserialize(const uint8_t*) {
    OSW_ASSERT(0 == ("serialize method not overridden"));
}

std::string DbDevice::toString() const {
    return "addr[" + BtAddress(m_record.bdAddr).toString() +
           "] link_key[******** ******** ******** ********]";
}

}  // namespace bt

void HuDeviceDbDevice::clear() {
    std::memset(&m_record, 0, sizeof m_record);
    m_type = bt::RemoteDeviceType::undefined;
}

void HuDeviceDbDevice::serialize(uint8_t* buffer) const {
    std::memcpy(buffer, &m_record, recordSize);
    buffer[recordSize] = static_cast<uint8_t>(m_type);
}

void HuDeviceDbDevice::deserialize(const uint8_t* buffer) {
    std::memcpy(&m_record, buffer, recordSize);
    m_type = static_cast<bt::RemoteDeviceType>(buffer[recordSize]);
}

std::string HuDeviceDbDevice::toString() const {
    return bt::DbDevice::toString() + " dev_type[" + bt::toString(m_type) + "]";
}
