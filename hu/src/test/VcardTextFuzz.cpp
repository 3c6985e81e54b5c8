/*
 * Fuzz target that feeds one arbitrary byte string to the vCard text functions and checks what
 * they give back. Broken bounds or unescaped output end in a trap, which the fuzzer records as a
 * crash together with the input; calls whose result is discarded are run just for crashes inside
 * them.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hu/src/VcardText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const vcard::Span& s : vcard::splitCards(text)) {
        // Needed before the substr calls: they would silently shorten a span that runs past the
        // end.
        if (s.offset + s.length > text.size()) {
            __builtin_trap();
        }
        std::string name;
        (void)vcard::listingName(text.substr(s.offset, s.length), name);
        (void)vcard::callKey(text.substr(s.offset, s.length));
    }
    std::string merged;
    uint16_t count = 0;
    vcard::orderByCallDate(text, merged, count);
    if (merged.size() > text.size()) {
        __builtin_trap();
    }
    std::string listing;
    std::vector<vcard::Span> entries;
    vcard::buildListing(text, listing, entries);
    for (const vcard::Span& e : entries) {
        if (e.offset + e.length > text.size()) {
            __builtin_trap();
        }
    }
    // The listing carries no raw markup characters of a name.
    const std::string escaped = vcard::xmlEscape(text);
    if (escaped.find_first_of("<>\"'") != std::string::npos) {
        __builtin_trap();
    }
    // Nor a control character XML 1.0 does not allow.
    for (char c : escaped) {
        // Where char is signed, byte 0xC3 would be -61 and count as a control character without
        // this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            __builtin_trap();
        }
    }
    (void)vcard::entryHandle(text);
    return 0;
}
