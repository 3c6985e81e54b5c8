#pragma once

#include <cstdio>
#include <string>

namespace uiodump {

enum class Format { kDefault, kHex, kDecimal };

struct Options {
    std::string device;
    long mapSize = 4096;
    long offset = 0;
    long dumpSize = 0;  // 0: the whole mapping
    long width = -1;    // -1: not given, all values on one line
    bool widthGiven = false;
    std::string file;
    Format format = Format::kDefault;
};

Options parseOptions(int argc, char** argv);

// Refuses sizes, offsets and widths that cannot describe a range of the mapping.
// Returns an error text, or "" when the options are usable.
std::string checkOptions(const Options& options);

// Writes `count` bytes in the chosen format, a newline after every `width` values but the last.
void printBytes(const unsigned char* data, size_t count, const Options& options, FILE* out);

// The whole run; returns the exit status.
int run(const Options& options);

}  // namespace uiodump
