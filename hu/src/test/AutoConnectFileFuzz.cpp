/*
 * Parses arbitrary bytes as an auto-connect list file, then walks and prints whatever entries are
 * left, even after a failed parse, so that crashes surface.
 */
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "hu/src/AutoConnectList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    AutoConnectList list;
    (void)autoconnect::parse(list, in);
    // Whatever was read walks and prints without fault.
    for (auto* device = list.getTopDevice(); device != nullptr; device = list.getNextDevice()) {
        (void)device->toString();
    }
    return 0;
}
