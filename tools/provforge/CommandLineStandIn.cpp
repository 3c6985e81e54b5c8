// STAND-IN: to be replaced by util::CommandLine::parse (see CommandLineStandIn.h).
#include "CommandLineStandIn.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "OSW_debug.h"

namespace standin {

// Arguments are handled in order, so the handler sees those after a data path with the new working
// directory in force.
void parseCommandLine(int argc, char** argv, const std::function<void(const std::string&)>& handler) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Only the beginning is compared, so --debug=1 counts as well.
        if (arg.rfind("--debug", 0) == 0) {
            OSW_debugEnableConsole(1);
        } else if (arg.rfind("--datapath=", 0) == 0) {
            std::string dir = arg.substr(arg.find('=') + 1);
            OSW_debugOut(0, "%s() Changing working directory: [%s]", __func__, dir.c_str());
            // Going on in the old directory would misplace relative paths, so the program ends
            // with status 1.
            if (chdir(dir.c_str()) != 0) {
                OSW_ERROR("Cannot set working directory! [errno: %d]", errno);
                std::exit(1);
            }
        } else {
            handler(arg);
        }
    }
}

}  // namespace standin
