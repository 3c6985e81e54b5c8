/*
 * Feeds fuzz input to the line reader in two halves, classifies the words that come out of the
 * second, and traps when a word's length or the number of words breaks its bound.
 */
#include <cstddef>
#include <cstdint>

#include "hu/src/HandsetFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    handset::LineReader reader;
    // Two feeds, so a line can straddle them.
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t words = reader.feed(text, size / 2).size();
    for (const auto& word : reader.feed(text + size / 2, size - size / 2)) {
        (void)handset::classify(word);
        if (word.size() > handset::LineReader::maxPending) {
            __builtin_trap();
        }
        ++words;
    }
    // A word takes at least one byte of input, so there cannot be more words than bytes.
    if (words > size) {
        __builtin_trap();
    }
    return 0;
}
