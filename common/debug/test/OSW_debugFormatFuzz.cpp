// Outside text as %s and %ls arguments: the formatter never writes past its buffer and
// always terminates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debug/OSW_debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    // One unit more than the input fills stays zero and ends the wide text; an odd last byte is
    // left out, so 5 bytes give 2 units and the zero.
    std::vector<uint16_t> wide(size / 2 + 1, 0);
    if (size >= 2) {
        std::memcpy(wide.data(), data, size / 2 * 2);
    }
    // A first byte of 200 gives a limit of 8; the extra byte behind it must keep its 0x55.
    size_t limit = size > 0 ? data[0] % 64 : 1;
    std::vector<char> out(limit + 1, '\x55');
    int n = OSW_debugFormat(out.data(), limit, "[%s|%12s|%ls]", text.data(), text.data(),
                            reinterpret_cast<const wchar_t*>(wide.data()));
    if (n < 0 || out[limit] != '\x55' || (limit > 0 && std::memchr(out.data(), '\0', limit) == nullptr)) {
        std::abort();
    }
    char line[512];
    OSW_debugFormat(line, sizeof(line), "%s", text.data());
    if (std::strlen(line) > 511) {
        std::abort();
    }
    return 0;
}
