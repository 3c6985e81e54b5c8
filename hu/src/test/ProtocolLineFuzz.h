// One command line through a protocol's table and its parse functions: the input as a whole
// line, and as the parameters of each of the protocol's commands. Every line gives an event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hu/src/test/MemoryLink.h"

template <class Parser, std::size_t N>
void fuzzProtocolLine(const uint8_t* data, std::size_t size, const char* const (&commands)[N]) {
    MemoryLink link;
    Parser parser(link);
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!parser.decodeAtCmd(text)) {
        __builtin_trap();
    }
    for (const char* command : commands) {
        if (!parser.decodeAtCmd(command + text)) {
            __builtin_trap();
        }
    }
}
