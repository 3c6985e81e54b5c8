// Values of the RDP protocol that other modules produce.
#pragma once

#include <cstdint>

struct RdpParam {
    // The connection type reported to the head unit with a connection result.
    enum ConnType : uint8_t {
        nadOnly = 0,
        phoneAndNadRemoteSim = 1,
        phoneOnly = 2,
        phoneAndNadLocalSim = 3,
        noHandsFree = 6,
    };
};
