// Fuzz target: a client's pushed bMessage and message handle texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nad/src/MapTexts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    nad::readPushedMessage(text, false);
    nad::readPushedMessage(text, true);
    uint32_t handle = 0;
    nad::parseMapHandle(text, handle);
    return 0;
}
