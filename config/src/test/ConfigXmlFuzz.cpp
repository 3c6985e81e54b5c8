// Configuration file reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "config/src/Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Configuration configuration;
    std::istringstream part1(text);
    configuration.readFrom(part1, 1);
    std::istringstream part2(text);
    configuration.readFrom(part2, 6);
    return 0;
}
