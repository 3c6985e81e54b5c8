// The frame reader on arbitrary bytes: every frame it gives holds exactly dataSize bytes,
// whatever the stream and however it is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "icc/src/RpmsgFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    icc::RpmsgFrameReader reader;
    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    auto check = [](icc::RpmsgFrame&& frame) {
        if (frame.payload.size() != frame.header.dataSize) {
            std::abort();
        }
        icc::PayloadReader in(frame.payload);
        in.text(0, 64);
        in.u16(frame.header.dataSize);  // just past the end
        if (in.ok()) {
            std::abort();
        }
    };
    reader.feed(data, cut, check);
    reader.feed(data + cut, size - cut, check);
    if (reader.pending() > icc::kRpmsgHeaderSize + 0xffff) {
        std::abort();
    }
    return 0;
}
