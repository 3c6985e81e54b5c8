/*
 * Fills Options from the command line through a callback that accepts two prefixes and ends the
 * process on anything else it receives.
 */
#include "tools/provforge/ProvforgeOptions.h"

#include <cstdlib>

#include "debug/OSW_debug.h"
#include "util/CommandLine.h"

namespace provforge {

Options parseOptions(int argc, char** argv) {
    Options options;
    util::CommandLine::parse(argc, argv, [&options](const std::string& arg) {
        // A match at position 0 means the argument starts with the prefix; "--input" without the
        // equals sign is therefore unknown.
        if (arg.rfind("--input=", 0) == 0) {
            // Cutting at the first equals sign keeps later ones, so "--input=a=b.xml" gives
            // "a=b.xml".
            options.input = arg.substr(arg.find('=') + 1);
        } else if (arg.rfind("--output=", 0) == 0) {
            options.output = arg.substr(arg.find('=') + 1);
        } else {
            OSW_ERROR("Unknown command line parameter, exiting!");
            std::exit(1);
        }
    });
    return options;
}

}  // namespace provforge
