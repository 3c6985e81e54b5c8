#pragma once

#include <functional>
#include <string>

namespace util {

class CommandLine {
public:
    using Handler = std::function<void(const std::string& argument)>;

    // Handles "--debug" (console copy of the log) and "--datapath=<dir>" (working directory; exit(1)
    // when it cannot be set); every other argument after the program name goes to the handler.
    static void parse(int argc, char** argv, const Handler& handler);

    // For handlers: logs "ERROR: <caller file>:<line>: Unknown command line parameter, exiting!" and
    // ends the program with status 1.
    [[noreturn]] static void unknownOption(const char* file = __builtin_FILE(),
                                           unsigned line = __builtin_LINE());
};

}  // namespace util
