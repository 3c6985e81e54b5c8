// What the simulated controllers' programs share: the files they provide and their stop.
#pragma once

#include <string>

namespace controllers {

// The port's system path from the only option "--link=", else `link` unchanged; false (after a usage
// line on stderr) for any other argument.
bool parseLink(int argc, char** argv, const char* program, std::string& link);

// Writes the bytes to the path (its folder created) unless the file exists: a run keeps what is there.
void provide(const std::string& path, const std::string& bytes);

// Blocks SIGTERM and SIGINT; call before any thread starts, so that only waitForStop() takes them.
void blockStopSignals();
// Returns when SIGTERM or SIGINT arrives.
void waitForStop();

}  // namespace controllers
