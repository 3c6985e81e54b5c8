/*
 * Feeds arbitrary bytes to the command parser and traps when a number exceeds 32 characters or
 * accompanies a kind other than Ring.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "simulator/btkit/BridgeCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto parsed = btkit::parseBridgeCommand(std::string(reinterpret_cast<const char*>(data), size));
    if (parsed.number.size() > 32 || (parsed.kind != btkit::BridgeCommand::Ring && !parsed.number.empty())) {
        __builtin_trap();
    }
    return 0;
}
