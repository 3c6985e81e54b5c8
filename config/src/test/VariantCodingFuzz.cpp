// Variant-coding record check and decode on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "config/src/VariantCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (config::VariantCoding::check(data, size)) {
        config::VariantCoding::items(data);
    }
    return 0;
}
