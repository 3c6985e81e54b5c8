// Values of the RDP protocol (the numbers travel; the names do not).
#pragma once

#include <cstdint>

struct RdpParam {
    // The connection type reported to the head unit with a connection result.
    enum ConnType : uint8_t {
        nadOnly = 0,
        phoneAndNadRemoteSim = 1,
        phoneOnly = 2,
        phoneAndNadLocalSim = 3,
        simOnlyPreparing = 4,
        preparing = 5,
        noHandsFree = 6,
    };

    // What AT+RDEL= deletes.
    enum DeleteInformationEntry : int32_t { calllists = 0, all = 1, reset = 2, otherEntry = 3 };

    // Authorisation type of AT+RAUT= and +RAUT: the digit the head unit sent.
    using AutType = int32_t;

    // A device's state in the device list.
    enum Status : int32_t {
        pairedInRange = 1,
        pairedNotInRange = 2,
        notPairedInRange = 3,
        notPairedNotInRange = 4,
        noStatus = 5,
    };

    enum UserDataArea : int32_t { calllistsArea = 0, phonebookArea = 1, messagesArea = 2 };

    using UserDataDlStatus = int32_t;  // 0 not ready, 1 ready
};
