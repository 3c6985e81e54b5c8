// The byte stream of one serial-port-profile link as the protocol engines see it.
#pragma once

#include <cstdint>

class SppIo {
public:
    virtual ~SppIo() = default;

    // Writes *len bytes whole or partly; *len becomes the number written. 0 on success.
    // A text that carries a secret is written with logText false, so that it is not logged.
    virtual uint8_t writeData(const uint8_t* data, uint32_t* len, bool logText) = 0;
    uint8_t writeData(const uint8_t* data, uint32_t* len) { return writeData(data, len, true); }
    virtual uint32_t getFreeSpace4WriteData() = 0;
    // Reads at most *len bytes into the buffer; *len becomes the number read. 0 on success.
    virtual uint8_t readData(uint8_t* buffer, uint32_t* len) = 0;
};
