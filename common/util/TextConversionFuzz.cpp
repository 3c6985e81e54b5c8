// Fuzz target of the text conversions fed by outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "util/TextConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::u16string units = util::utf8ToUcs2(text);
    // Each unit uses up at least one byte of input, so the units can never outnumber the bytes.
    if (units.size() > size) {
        __builtin_trap();
    }
    util::toHexString(units);

    // Ranges from 1 to 64, so there is always room for the zero unit: 130 bytes of input give 130
    // % 64 + 1 = 3, which keeps two bytes of the text.
    std::size_t arraySize = size % 64 + 1;
    std::unique_ptr<std::uint16_t[]> array(new std::uint16_t[arraySize]);
    util::utf8ToGoepUniType(array.get(), arraySize, std::string(text));
    std::string back;
    util::goepUniTypeToUtf8(array.get(), arraySize, back);
    std::string expected(text.substr(0, arraySize - 1));
    expected = expected.substr(0, std::strlen(expected.c_str()));  // up to the first zero byte
    if (back != expected) {
        __builtin_trap();
    }
    return 0;
}
