// Received bytes in reads of any size: the reader never keeps more than one frame's worth and
// every frame it returns re-encodes to bytes of the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telsg/src/wcc/WccFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wcc::FrameReader reader;
    const std::string stream(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    while (pos < size) {
        size_t piece = 1 + data[pos] % 16;
        if (piece > size - pos)
            piece = size - pos;
        for (const wcc::Frame& frame : reader.push(stream.data() + pos, piece)) {
            if (stream.find(wcc::encodeFrame(frame.type, frame.payload)) == std::string::npos)
                std::abort();
        }
        pos += piece;
        if (reader.buffered() > 4 + 1 + 255)
            std::abort();
    }
    return 0;
}
