/*
 * Writes each fuzz input to a file, loads it as a ring tone and drains the buffer packet by
 * packet, trapping if the bytes handed out differ from the buffer's length or exceed the limit.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hu/src/AlsaRingtone.h"

// A ring-tone file of any content loads (or is refused) and plays out within its bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The process id keeps fuzzers running side by side in one folder off each other's file.
    static const std::string path = "ringtone-fuzz-" + std::to_string(::getpid()) + ".wav";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    Ringtone::RingtoneBuffer buffer;
    if (buffer.load2Ram(path) == 0) {
        std::vector<uint8_t> packet(3200);
        std::size_t total = 0;
        std::size_t n;
        while ((n = buffer.fillPacket(packet.data(), packet.size())) > 0) {
            total += n;
        }
        if (total != buffer.length() || total > Ringtone::kMaxLength) {
            __builtin_trap();
        }
    }
    std::remove(path.c_str());
    return 0;
}
