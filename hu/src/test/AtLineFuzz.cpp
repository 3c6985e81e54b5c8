// Bytes of a peer through the line assembly of both protocol parsers, in two chunks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hu/src/RdpParser.h"
#include "hu/src/RhpParser.h"
#include "hu/src/test/MemoryLink.h"

namespace {

template <class Parser>
void feed(const uint8_t* data, std::size_t size) {
    MemoryLink link;
    Parser parser(link);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::size_t events = 0;
    for (const std::string& chunk : {bytes.substr(0, size / 2), bytes.substr(size / 2)}) {
        link.rx = chunk;
        while (parser.processCommand()) {
            ++events;
        }
        if (!link.rx.empty()) {
            __builtin_trap();
        }
    }
    // At most one event per carriage return and one per overlong line.
    if (events > size / 2 + 1) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    feed<RdpParser>(data, size);
    feed<RhpParser>(data, size);
    const auto elements = ATParser::parseCmd(std::string(reinterpret_cast<const char*>(data), size));
    if (elements.size() > size + 1) {
        __builtin_trap();
    }
    return 0;
}
