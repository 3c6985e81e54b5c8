#pragma once

#include <string>
#include <vector>

namespace testkit {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a built program of the tree (path relative to the build directory) to its end,
// with extra "NAME=value" environment entries, and collects its output.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// Whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace testkit
