// Files the unit leaves below TARN_ROOT, read by the tests.
#pragma once

#include <string>

namespace unitsim {

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace unitsim
