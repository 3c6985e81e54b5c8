#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace radioflash {

enum class Mode { kUpdate, kVersionOnly, kUsbDefault };

// Program-wide settings, filled from the command line.
struct Settings {
    std::string port;
    std::string file;
    std::string checksum;
    unsigned file_offset = 0;
    int file_format = 0;  // 0 plain image, 1 container with its own header
    int changeSpeed = 0;
    int waitForUpdateResult = 0;
    int syslogOutput = 0;
    int verbose = 0;
    Mode mode = Mode::kUpdate;
};

// Reads the options in order; unknown arguments are skipped one at a time.
Settings parseOptions(int argc, char** argv);

void printBanner();
void printUsage();

}  // namespace radioflash
