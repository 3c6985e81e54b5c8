#pragma once

#include <cstdint>

// The data volume of the modem's data interface usb0 since the last start, from the kernel's
// interface counters (below TARN_ROOT). A counter that starts again from a lower value (the
// interface was re-created) is re-based, so the amount never becomes negative and nothing counted
// before the restart is lost.
class MobileDataCounter {
public:
    // The current counters; 0 when the file cannot be opened or read, is not a regular file (a
    // FIFO is never waited on) or holds more than a count.
    static uint64_t readRxDataCounter();
    static uint64_t readTxDataCounter();

    // Bytes since the last start; 0 while the interface has no counter.
    int64_t getReceivedData();
    int64_t getTransmittedData();
    // Takes the current readings as the new start.
    void startCounters();

private:
    struct Direction {
        uint64_t start = 0;    // reading at the last start (or restart)
        uint64_t carried = 0;  // counted before the counter restarted
        uint64_t last = 0;     // last non-zero reading
        int64_t amount(uint64_t reading);
        void restart(uint64_t reading);
    };

    Direction m_rx;
    Direction m_tx;
};
