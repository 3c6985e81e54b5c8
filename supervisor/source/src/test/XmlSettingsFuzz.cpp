// The settings reader over arbitrary bytes: errors are exceptions, never crashes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "supervisor/source/src/XmlSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarn::vigilux::XmlSettings settings("");
    try {
        settings.loadFromBuffer(reinterpret_cast<const char*>(data), size);
    } catch (const std::exception&) {
    }
    return 0;
}
