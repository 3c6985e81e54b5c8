/*
 * Turns the command line into a Settings value and prints the banner and the option list.
 * parseOptions() walks argv once from left to right, looks one argument ahead for a value, and
 * lets a later option overwrite what an earlier one set. It does not judge the result: a missing
 * port, file or checksum stays an empty string, and runUpdater() checks for that.
 */
#include "tools/radioflash/Settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/radioflash/Output.h"

namespace radioflash {

namespace {

bool is(const char* arg, const char* shortName, const char* longName) {
    return std::strcmp(arg, shortName) == 0 || std::strcmp(arg, longName) == 0;
}

}  // namespace

Settings parseOptions(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Null for the last argument, so an option that needs a value but ends the line leaves its
        // field as it was.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::string* text = nullptr;
        if (is(arg, "-s", "--syslog")) {
            s.syslogOutput = 1;
        } else if (is(arg, "-d", "--debug")) {
            s.verbose = 1;
        } else if (is(arg, "-v", "--checkfirmware")) {
            s.mode = Mode::kVersionOnly;
        } else if (is(arg, "-u", "--usb-mode")) {
            s.mode = Mode::kUsbDefault;
        } else if (is(arg, "-w", "--wait")) {
            s.waitForUpdateResult = 1;
        } else if (is(arg, "-e", "--speed")) {
            s.changeSpeed = 1;
        } else if (is(arg, "-p", "--port")) {
            text = &s.port;
        } else if (is(arg, "-c", "--checksum")) {
            text = &s.checksum;
        } else if (is(arg, "-f", "--file")) {
            text = &s.file;
        } else if (is(arg, "-b", "--container")) {
            // Shares the field with -f; file_format is what tells prepareImage() to take checksum
            // and length from the file's header instead of from -c and the file size.
            text = &s.file;
            s.file_format = 1;
        } else if (is(arg, "-o", "--offset")) {
            if (value != nullptr) {
                s.file_offset = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
                // The value is used up here; otherwise the next turn would look at it as an
                // option.
                ++i;
            }
            continue;
        }
        if (text != nullptr && value != nullptr) {
            *text = value;
            ++i;
        }
    }
    return s;
}

void printBanner() {
    // The minor number is padded to two digits, so 3 and 0 print as 3.00.
    message("radioflash - LTE module firmware updater, version %d.%02d\n", 3, 0);
}

void printUsage() {
    static const char* const lines[] = {
        "-s | --syslog               redirect output to syslog instead of stdout",
        "-d | --debug                output more detailed information",
        "-p | --port <port>          serial port to be used for communication with modem",
        "-c | --checksum <checksum>  checsum to be sent to modem for verification",
        "-f | --file <file name>     file to upload to modem",
        "-o | --offset <value>       offset in file from which update starts",
        "-v | --checkfirmware        return modem firmware version and exit",
        "-w | --wait                 wait until modem reboots to new firmware",
        "-e | --speed                switch to 921600 for firmware upload",
        "-u | --usb-mode             switch USB mode to default one (ttyACM could be used then for update)",
    };
    for (const char* line : lines) {
        std::printf("\t%s\n", line);
    }
}

}  // namespace radioflash
