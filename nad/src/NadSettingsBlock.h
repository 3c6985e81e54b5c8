// The library's per-device settings block: a 100-byte address text, then ten 32-bit values
// indexed by the device setting number.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "proxies/NadTypes.h"

namespace nad {

class SettingsBlock {
public:
    static constexpr size_t kAddressSize = 100;
    static constexpr size_t kValues = 10;
    static constexpr size_t kSize = kAddressSize + kValues * sizeof(int32_t);

    void* data() { return m_bytes.data(); }
    const void* data() const { return m_bytes.data(); }

    std::string address() const;
    // False (nothing changed) for an address that does not fit with its terminating zero.
    bool setAddress(const std::string& address);
    // 0 for a setting outside the block.
    int32_t value(rdp::DeviceSetting setting) const;
    // False (nothing changed) for a setting outside the block.
    bool setValue(rdp::DeviceSetting setting, int32_t value);
    // The values of a block that belongs to no device yet.
    void setDefaults();

    static bool validSetting(rdp::DeviceSetting setting) { return static_cast<size_t>(setting) < kValues; }
    static bool validAddress(const std::string& address) { return address.size() < kAddressSize; }

private:
    std::array<unsigned char, kSize> m_bytes{};
};

}  // namespace nad
