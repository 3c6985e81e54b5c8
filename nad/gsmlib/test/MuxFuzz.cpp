// Fuzz target: arbitrary bytes through the multiplexer's frame extraction.
#include <cstddef>
#include <cstdint>

#include "nad/gsmlib/mux/gsm_mux_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gsm0710_buffer_t* buf = gsm0710_buffer_init();
    if (buf == nullptr) {
        return 0;
    }
    // Feed in two pieces so that frames split across reads are exercised too.
    size_t half = size / 2;
    const uint8_t* parts[2] = {data, data + half};
    size_t lengths[2] = {half, size - half};
    for (int i = 0; i < 2; ++i) {
        size_t off = 0;
        while (off < lengths[i]) {
            off += gsm0710_buffer_write(buf, parts[i] + off, static_cast<uint32_t>(lengths[i] - off));
            while (gsm0710_frame_t* f = gsm0710_buffer_get_frame(buf)) {
                if (f->length > MUX_N1) {
                    __builtin_trap();
                }
                destroy_frame(f);
            }
            if (gsm0710_buffer_free(buf) == 0) {
                __builtin_trap();  // extraction must always make room: a stalled reader
            }
        }
    }
    gsm0710_buffer_destroy(buf);
    return 0;
}
