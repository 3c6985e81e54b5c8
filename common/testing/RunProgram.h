#pragma once

#include <string>
#include <vector>

#include "testing/DaemonProcess.h"

namespace testkit {

struct RunResult {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
    std::string out;
    std::string err;
};

// Runs a built program of the tree (path relative to the build directory) to its end,
// with extra environment entries, and collects its output.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const Env& env = {});
// The same for any program (a path, or a name looked up on PATH).
RunResult runCommand(const std::string& program, const std::vector<std::string>& args, const Env& env = {});

// Whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace testkit
