#pragma once

#include <string>

namespace provforge {

struct Options {
    std::string input;
    std::string output;
};

// Reads the command line; an unknown argument ends the program with status 1.
Options parseOptions(int argc, char** argv);

}  // namespace provforge
