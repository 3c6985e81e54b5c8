#pragma once

#include <string>

namespace util {

// The prefixed form of an absolute system path (see tarn_path.h).
std::string sysPath(const std::string& path);

}  // namespace util
