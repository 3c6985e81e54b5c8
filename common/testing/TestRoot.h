#pragma once

#include <string>

#include "util/SysPath.h"

namespace testkit {

// Directory of the current test process's private TARN_ROOT.
std::string root();

// Creates the prefixed parent directories of an absolute system path and returns the prefixed path.
std::string prepare(const std::string& systemPath);

// Path of a built program of the tree (CMake passes the binary directory).
std::string binary(const std::string& relative);

}  // namespace testkit
