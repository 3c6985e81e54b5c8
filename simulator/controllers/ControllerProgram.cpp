/*
 * Small helpers for a controller's main program: option parsing, default files and waiting for a
 * stop signal.
 */
#include "simulator/controllers/ControllerProgram.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "util/StopSignalDescriptor.h"

namespace controllers {

bool parseLink(int argc, char** argv, const char* program, std::string& link) {
    // Built before the loop, while link still holds the default to show.
    const std::string usage = std::string("usage: ") + program + " [--link=" + link + "]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Searching backwards from position 0 makes this a prefix test; a repeated option
        // overrides the earlier one.
        if (arg.rfind("--link=", 0) != 0) {
            std::fputs(usage.c_str(), stderr);
            return false;
        }
        link = arg.substr(7);
    }
    return true;
}

void provide(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        return;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary) << bytes;
}

void blockStopSignals() {
    util::blockStopSignals();
}

void waitForStop() {
    // sigwait() needs these signals blocked, hence blockStopSignals() beforehand.
    const sigset_t set = util::stopSignalSet();
    int signal = 0;
    sigwait(&set, &signal);
}

}  // namespace controllers
