#pragma once

#include <string>

#include "util/SysPath.h"

namespace testkit {

// Directory of the current test process's private TARN_ROOT.
std::string root();

// Creates the prefixed parent directories of an absolute system path and returns the prefixed path.
std::string prepare(const std::string& systemPath);

// A fuzz target's private TARN_ROOT, a new folder named after the target (its "tmp" folder made)
// under /dev/shm where it can write there (files synced at every input cost nothing on it), else
// under /tmp; removed when the process exits.
void enterFuzzRoot(const std::string& target);

// Path of a built program of the tree (CMake passes the binary directory).
std::string binary(const std::string& relative);

}  // namespace testkit
