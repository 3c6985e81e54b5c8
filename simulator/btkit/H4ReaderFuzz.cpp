/*
 * Feeds arbitrary bytes to H4Reader in two halves and traps if the events carry more parameter
 * bytes than went in.
 */
#include <cstddef>
#include <cstdint>

#include "simulator/btkit/H4Reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::size_t total = 0;
    btkit::H4Reader reader([&](uint8_t, const std::vector<uint8_t>& parms) { total += parms.size(); });
    // Two feeds, so a packet can straddle them.
    reader.feed(data, size / 2);
    reader.feed(data + size / 2, size - size / 2);
    if (total > size) {
        __builtin_trap();
    }
    return 0;
}
