/*
 * Sorts a program's arguments in one pass from left to right: the two common options act at once
 * and the rest go to the caller's handler. Order matters, since an option affects only what is
 * handled after it.
 */
#include "util/CommandLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debug/OSW_debug.h"

namespace util {

namespace {

bool startsWith(const char* text, const char* prefix) {
    // Compares just the length of the prefix, so a longer text that begins with it matches too.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void CommandLine::parse(int argc, char** argv, const Handler& handler) {
    if (argc < 2 || argv == nullptr) {
        return;
    }
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* argument = argv[i];
        if (startsWith(argument, "--debug")) {
            OSW_debugEnableConsole(1);
        } else if (startsWith(argument, "--datapath=")) {
            // The matched prefix contains '=', so strchr cannot return null.
            const char* directory = std::strchr(argument, '=') + 1;
            OSW_debugOut(0, "%s() Changing working directory: [%s]", "parse", directory);
            if (chdir(directory) != 0) {
                // Saved before logging, which may itself change errno.
                int error = errno;
                OSW_ERROR("Cannot set working directory! [errno: %d]", error);
                std::exit(1);
            }
        } else if (handler) {
            handler(argument);
        }
    }
}

void CommandLine::unknownOption(const char* file, unsigned line) {
    OSW_debugError("ERROR: %s:%u: Unknown command line parameter, exiting!", OSW_debugPathStrip(file), line);
    std::exit(1);
}

}  // namespace util
