// Provider database reader: arbitrary bytes as the input document.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>

#include "tools/provforge/GpcsConversion.h"

// Input that does not parse is dropped early. For the rest, the output frame is built first, as
// convertGpcs would otherwise return -1 without reaching the provider data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pugi::xml_document input;
    if (!input.load_buffer(data, size)) {
        return 0;
    }
    pugi::xml_document output;
    output.append_child("TelSG").append_child("TelSG_Configuration").append_child("PredefinedInternetConfig");
    convertGpcs(input, output);
    return 0;
}
