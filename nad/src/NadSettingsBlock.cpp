/*
 * Gives typed access to the raw bytes that the library reads and writes as one settings block.
 * Address and values are copied in and out of the same byte array at fixed offsets, and the
 * setters check their argument before they touch it.
 */
#include "nad/src/NadSettingsBlock.h"

#include <cstring>

#include "nad/gsmlib/gsm/gsm_clbook.h"

namespace nad {

// 100 address bytes plus ten values of 4 bytes make 140; the library fills data() directly, so
// both sizes must agree.
static_assert(SettingsBlock::kSize == CL_EXT_SIZE, "the block is the library's settings block");

std::string SettingsBlock::address() const {
    const char* text = reinterpret_cast<const char*>(m_bytes.data());
    return std::string(text, strnlen(text, kAddressSize));
}

bool SettingsBlock::setAddress(const std::string& address) {
    if (!validAddress(address)) {
        return false;
    }
    // Clearing first removes the tail of a longer old address and leaves the terminating zero.
    std::memset(m_bytes.data(), 0, kAddressSize);
    std::memcpy(m_bytes.data(), address.data(), address.size());
    return true;
}

int32_t SettingsBlock::value(rdp::DeviceSetting setting) const {
    if (!validSetting(setting)) {
        return 0;
    }
    int32_t v = 0;
    // Setting 2 lies at 100 + 2 * 4 = byte 108.
    std::memcpy(&v, m_bytes.data() + kAddressSize + static_cast<size_t>(setting) * sizeof(int32_t),
                sizeof(v));
    return v;
}

bool SettingsBlock::setValue(rdp::DeviceSetting setting, int32_t value) {
    if (!validSetting(setting)) {
        return false;
    }
    std::memcpy(m_bytes.data() + kAddressSize + static_cast<size_t>(setting) * sizeof(int32_t), &value,
                sizeof(value));
    return true;
}

void SettingsBlock::setDefaults() {
    using S = rdp::DeviceSetting;
    setValue(S::ringtone, 1);
    setValue(S::storePin, 1);
    setValue(S::sendVolume, 3);
    setValue(S::receiveVolume, 3);
    setValue(S::useSap, 0);
    setValue(S::useAsContactSource, 0);
}

}  // namespace nad
