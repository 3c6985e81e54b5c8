// A serial-port link in memory for the protocol codecs: bytes to read, the texts written (each
// write on its own), whether each was logged, and a free transmit space that tests set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hu/src/spp/SppIo.h"

class MemoryLink : public SppIo {
public:
    uint8_t writeData(const uint8_t* data, uint32_t* len, bool logText) override {
        writes.emplace_back(reinterpret_cast<const char*>(data), *len);
        logged.push_back(logText);
        freeSpace -= std::min(freeSpace, *len);
        return 0;
    }
    uint32_t getFreeSpace4WriteData() override { return freeSpace; }
    uint8_t readData(uint8_t* buffer, uint32_t* len) override {
        const auto n = static_cast<uint32_t>(std::min<std::size_t>(*len, rx.size()));
        std::copy(rx.begin(), rx.begin() + n, buffer);
        rx.erase(0, n);
        *len = n;
        return 0;
    }

    std::string all() const {
        std::string text;
        for (const auto& w : writes) {
            text += w;
        }
        return text;
    }

    std::string rx;
    std::vector<std::string> writes;
    std::vector<bool> logged;
    uint32_t freeSpace = 1u << 20;
};
