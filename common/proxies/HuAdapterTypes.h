// The records and enumerations nested in HuAdapterInterface (its base), apart from the
// framework so that they build into any program.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "bt/BTHDiagInfo.h"
#include "bt/BtAddress.h"
#include "proxies/SystemLink.h"

class HuAdapterTypes {
public:
    // Keypad test of the Bluetooth handset: off, on; the service answers 2 at once.
    enum BthKeyTest { BthKeyTestOff = 0, BthKeyTestOn = 1, BthKeyTestNone = 2 };

    // Radio figures of the three links; 65535 where a figure was not obtained.
    class RssiAndLinkQuality {
    public:
        static constexpr int32_t kNotAvailable = 65535;
        virtual ~RssiAndLinkQuality() = default;

        int32_t huRssi = kNotAvailable;
        int32_t huLinkQuality = kNotAvailable;
        int32_t headsetRssi = kNotAvailable;
        int32_t headsetLinkQuality = kNotAvailable;
        int32_t phoneRssi = kNotAvailable;
        int32_t phoneLinkQuality = kNotAvailable;

        template <class Archive>
        void serialize(Archive& ar) {
            ar(huRssi, huLinkQuality, headsetRssi, headsetLinkQuality, phoneRssi, phoneLinkQuality);
        }
    };

    // index, address, name, class of device, trusted, connection status
    using PairedDeviceInformation =
        std::tuple<uint8_t, bt::BtAddress, std::string, uint32_t, uint8_t, uint8_t>;
};

static_assert(sizeof(HuAdapterTypes::BthKeyTest) == 4, "BthKeyTest travels as 4 bytes");
